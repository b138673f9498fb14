#include "app/window_theme_gtk.h"

#include <gtk/gtk.h>

#include <fstream>

namespace kestro::app {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// A portal that does not answer in this time is taken as none.
constexpr int kCallMs = 1000;

// The page's --bg in either theme: what shows before the page paints.
constexpr GdkRGBA kLightBg{250 / 255.0, 249 / 255.0, 248 / 255.0, 1};
constexpr GdkRGBA kDarkBg{27 / 255.0, 26 / 255.0, 25 / 255.0, 1};

bool knownTheme(const std::string& t) {
  return t == "system" || t == "light" || t == "dark";
}

}  // namespace

WindowTheme::WindowTheme(WebKitWebView* view) : view_(view) {
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &gtkDark_, nullptr);
  saved_ = std::string(g_get_user_cache_dir()) + "/kestro/window-theme";
  // The page's theme as it last reported it; "as the system" is answered afresh below.
  std::ifstream in(saved_);
  std::string theme;
  in >> theme;
  if (knownTheme(theme)) theme_ = theme;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  const bool darkVariant = name && g_str_has_suffix(name, "-dark");
  g_free(name);
  const char* env = g_getenv("GTK_THEME");
  // The system's own answer without a portal: GTK's preference or a dark theme variant.
  background(theme_ == "dark" ||
             (theme_ == "system" && (gtkDark_ || darkVariant || (env && g_str_has_suffix(env, ":dark")))));
  // Read before the window first shows, so that even the window's own background starts in the
  // right theme; a portal answers in milliseconds, and one that does not is taken as none.
  GError* err = nullptr;
  portal_ = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                                          kPortalName, kPortalPath, kSettings, nullptr, &err);
  if (!portal_) {  // no session bus: nothing to follow
    g_clear_error(&err);
    return;
  }
  g_signal_connect(portal_, "g-signal", G_CALLBACK(&WindowTheme::onSignal), this);
  // ReadOne gives the value itself; older portals only have Read, which wraps it once more.
  GVariant* out = g_dbus_proxy_call_sync(portal_, "ReadOne", g_variant_new("(ss)", kAppearance, kColorScheme),
                                         G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
  if (!out && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_clear_error(&err);
    out = g_dbus_proxy_call_sync(portal_, "Read", g_variant_new("(ss)", kAppearance, kColorScheme),
                                 G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
  }
  // No portal, or none that knows the setting: GTK's own preference stays (a later
  // SettingChanged is still followed).
  g_clear_error(&err);
  if (!out) return;
  GVariant* value = nullptr;
  g_variant_get(out, "(v)", &value);
  portalScheme(value);
  g_variant_unref(value);
  g_variant_unref(out);
}

WindowTheme::~WindowTheme() {
  if (portal_) {
    g_signal_handlers_disconnect_by_data(portal_, this);
    g_object_unref(portal_);
  }
}

void WindowTheme::onSignal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer p) {
  if (g_strcmp0(signal, "SettingChanged") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
    static_cast<WindowTheme*>(p)->portalScheme(value);
  g_variant_unref(value);
}

// 1: the user prefers dark; 2: light; 0 (no preference) or anything else leaves GTK's own.
void WindowTheme::portalScheme(GVariant* value) {
  // Read wraps the value in one more variant than ReadOne and the signal.
  GVariant* v = g_variant_ref(value);
  for (int i = 0; i < 2 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++i) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<bool> dark;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  g_variant_unref(v);
  portalDark_ = dark;
  apply();
}

void WindowTheme::apply() {
  const bool follow = theme_ == "system" && portalDark_.has_value();
  if (!follow && !changed_) return;
  const gboolean want = follow ? (*portalDark_ ? TRUE : FALSE) : gtkDark_;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", want, nullptr);
  changed_ = follow;
  // The page follows through prefers-color-scheme and reports back; until then the view's
  // background already matches.
  if (follow) background(*portalDark_);
}

void WindowTheme::pageTheme(const std::string& theme, bool dark) {
  if (!knownTheme(theme)) return;
  const bool changedTheme = theme != theme_;
  theme_ = theme;
  background(dark);
  if (changedTheme) apply();
  const std::string text = theme + "\n";
  gchar* dir = g_path_get_dirname(saved_.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  // A lost copy only costs a flash at the next start.
  g_file_set_contents(saved_.c_str(), text.c_str(), -1, nullptr);
}

void WindowTheme::background(bool dark) {
  webkit_web_view_set_background_color(view_, dark ? &kDarkBg : &kLightBg);
}

}  // namespace kestro::app
