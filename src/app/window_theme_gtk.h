// The desktop window's theme outside the page: GTK's dark preference, which WebKit turns into the
// page's prefers-color-scheme, follows the desktop portal's colour scheme (GNOME's "Dark style",
// which GTK3 itself does not read) while the page's theme is "as the system"; and the web view's
// background takes the page's colour before the page paints, so a dark page starts without a
// light flash.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace kestro::app {

class WindowTheme {
 public:
  // Sets the view's background from the theme the page last reported, reads the portal's colour
  // scheme and follows its changes; without a portal GTK's own settings stay as they are.
  explicit WindowTheme(WebKitWebView* view);
  ~WindowTheme();
  WindowTheme(const WindowTheme&) = delete;
  WindowTheme& operator=(const WindowTheme&) = delete;

  // The page's theme choice ("system", "light" or "dark") and whether it draws dark now; the
  // choice is kept for the next start.
  void pageTheme(const std::string& theme, bool dark);

 private:
  static void onSignal(GDBusProxy*, gchar*, gchar*, GVariant*, gpointer);
  void portalScheme(GVariant* value);
  void apply();
  void background(bool dark);

  WebKitWebView* view_;
  GDBusProxy* portal_ = nullptr;
  gboolean gtkDark_ = FALSE;        // GTK's own preference before the portal's
  std::optional<bool> portalDark_;  // nothing: no portal, or no answer yet
  std::string theme_ = "system";    // the page's choice
  std::string saved_;               // where that choice is kept between starts
  bool changed_ = false;            // GTK's preference is the portal's, not its own
};

}  // namespace kestro::app
