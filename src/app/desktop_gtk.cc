// The desktop front: one GTK window with the native menu above a WebKitGTK view that shows the
// embedded interface from the "kestro:" scheme. Bound calls arrive through a script message
// handler and are answered as Promises; events are pushed through the GTK main loop and queued
// until the page has said it is ready (events sent before its handlers exist would be lost).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "app/assets.h"
#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "app/instance.h"
#include "app/mailto.h"
#include "app/methods.h"
#include "app/window_theme_gtk.h"
#include "auth/secret_store.h"
#include "platform/open_file.h"

namespace kestro::app {

namespace {

constexpr const char* kScheme = "kestro";
constexpr const char* kStartURL = "kestro://app/index.html";
constexpr size_t kMaxQueuedEvents = 10000;
// The name of the desktop entry and of the icon installed with it.
constexpr const char* kAppId = "org.kestro.Kestro";

// Runs fn on the GTK main thread (at once when already there).
void onMain(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class DesktopShell : public Shell {
 public:
  explicit DesktopShell(App& app) : app_(app) {}

  void build() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Kestro");
    gtk_window_set_default_size(window_, 1320, 860);
    GdkGeometry geo{};
    geo.min_width = 900;
    geo.min_height = 600;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<DesktopShell*>(self)->closed_ = true;
                       gtk_main_quit();
                     }),
                     this);
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));

    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &DesktopShell::serveAsset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kScheme);
    // The page's own origin may show notifications from the start (whether it does is the user's
    // setting in the page); every other origin, such as a message's frame, may not.
    g_signal_connect(ctx, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                       WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(kStartURL);
                       GList* allowed = g_list_append(nullptr, own);
                       webkit_web_context_initialize_notification_permissions(c, allowed, nullptr);
                       g_list_free(allowed);
                       webkit_security_origin_unref(own);
                     }),
                     nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::kestro", G_CALLBACK(&DesktopShell::onMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kestro", nullptr);
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    theme_ = std::make_unique<WindowTheme>(view_);  // also the view's background before the page paints
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_STARTED) static_cast<DesktopShell*>(self)->pageReady_ = false;
                     }),
                     this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer) -> gboolean {
                       if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
                         webkit_permission_request_allow(req);
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     nullptr);
    // The page opens links with window.open: every such request reaches decide-policy, where it
    // is handed to the user's browser; no second window is ever made here.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopShell::onDecidePolicy), this);
    // The page's window.open (a link in a message, after its domain check) arrives here rather
    // than in decide-policy: its web address goes out, and no window is made.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer p) -> GtkWidget* {
                       const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       static_cast<DesktopShell*>(p)->handOut(raw ? raw : "", true);
                       return nullptr;
                     }),
                     this);
    g_signal_connect(view_, "print", G_CALLBACK(&DesktopShell::onPrint), this);
    g_signal_connect(view_, "show-notification", G_CALLBACK(&DesktopShell::onNotification), this);
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    // KESTRO_PAGE_FRAGMENT (e.g. "bench=1000") lets measurements steer the page; nothing else reads it.
    std::string start = kStartURL;
    if (const char* frag = std::getenv("KESTRO_PAGE_FRAGMENT"); frag && *frag) start += std::string("#") + frag;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // ---- Shell ----
  void sendEvent(const std::string& name, const Json* payload) override {
    std::string script = "window.__kestroEvent&&window.__kestroEvent(" + Json(name).dump();
    if (payload) script += "," + model::jsonText(Json(model::jsonText(*payload)));
    script += ")";
    onMain([this, script = std::move(script)]() mutable {
      if (closed_) return;
      if (!pageReady_) {
        if (queued_.size() >= kMaxQueuedEvents) queued_.pop_front();
        queued_.push_back(std::move(script));
        return;
      }
      run(script);
    });
  }

  void setMenu(const Menu& menu) override {
    onMain([this, menu] {
      if (!closed_) install(menu);
    });
  }

  // Another start on this data directory asked for the window.
  void raise() {
    onMain([this] {
      if (!closed_) gtk_window_present(window_);
    });
  }

  void centreWindow() override {
    onMain([this] {
      if (!closed_) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    });
  }

  void logError(const std::string& text) override { std::cerr << "ERR | " << text << std::endl; }
  void logInfo(const std::string& text) override { std::cerr << "INF | " << text << std::endl; }

  Result<std::string> chooseFolder(const std::string& title) override {
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    onMain([this, title, done] {
      if (closed_) return done->set_value({});
      GtkWidget* dlg =
          gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      std::string chosen;
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
          chosen = f;
          g_free(f);
        }
      }
      gtk_widget_destroy(dlg);
      done->set_value(chosen);
    });
    // The main loop may end (window closed) before it gets to the dialog.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (closed_) return Error("the window was closed");
    return fut.get();
  }

  void quit() override {
    onMain([this] {
      if (!closed_) gtk_widget_destroy(GTK_WIDGET(window_));
    });
  }

  bool closed() const { return closed_; }

 private:
  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void serveAsset(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    const Asset* a = findAsset(path ? path : "/");
    if (!a) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new_static(a->data.data(), a->data.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->data.size()));
    const std::string mime(a->mime.substr(0, a->mime.find(';')));
    webkit_uri_scheme_response_set_content_type(res, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  // The page's own documents stay in the view; a web address the user asked for goes to the
  // desktop's browser; anything else (another scheme, a frame trying to navigate) goes nowhere.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer p) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<DesktopShell*>(p);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    const std::string scheme = lowerScheme(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (scheme == kScheme || scheme == "about" || scheme == "data" || scheme == "blob"))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    self->handOut(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    return TRUE;
  }

  // A web address the user asked for goes to the desktop's browser; anything else nowhere.
  void handOut(const std::string& uri, bool asked) {
    const std::string scheme = lowerScheme(uri);
    if (asked && (scheme == "http" || scheme == "https")) {
      logInfo("open link: " + uri);
      app_.go([this, uri] {
        auto st = platform::OpenFile(uri, [this](const std::string& words) { logInfo(words); });
        if (!st.ok()) logError(st.error().message());
      });
    } else {
      logInfo("link not opened: " + uri.substr(0, 200));
    }
  }

  static std::string lowerScheme(const std::string& uri) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos) return {};
    std::string s = uri.substr(0, colon);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // print() in the page (its printable view in a frame of its own): GTK's print dialog over this
  // window. KESTRO_PRINT_TO_PDF (a file path) prints to that file without the dialog, for tests.
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation* op, gpointer p) {
    auto* self = static_cast<DesktopShell*>(p);
    if (const char* pdf = std::getenv("KESTRO_PRINT_TO_PDF"); pdf && *pdf) {
      GtkPrintSettings* settings = gtk_print_settings_new();
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      gchar* uri = g_filename_to_uri(pdf, nullptr, nullptr);
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
      g_free(uri);
      webkit_print_operation_set_print_settings(op, settings);
      g_object_unref(settings);
      g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* err, gpointer s) {
                         static_cast<DesktopShell*>(s)->logError(std::string("print: ") + err->message);
                       }),
                       self);
      webkit_print_operation_print(op);
      self->logInfo(std::string("print: to ") + pdf);
      return TRUE;
    }
    webkit_print_operation_run_dialog(op, self->window_);
    return TRUE;
  }

  // The page's notifications (new mail, calendar reminders) through the desktop's notification
  // service, with the program's icon; a click reaches the page's own handler (which opens the
  // message) and raises the window. Without the service WebKit shows them its own way.
  static gboolean onNotification(WebKitWebView*, WebKitNotification* note, gpointer p) {
    auto* self = static_cast<DesktopShell*>(p);
    if (!notify_is_initted() && !notify_init("Kestro")) return FALSE;
    const char* title = webkit_notification_get_title(note);
    const char* body = webkit_notification_get_body(note);
    NotifyNotification* shown = notify_notification_new(title ? title : "Kestro", body, kAppId);
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(kAppId));
    // New mail has a category of its own in the desktop's list; reminders ("kestro-reminder-…") none.
    const char* tag = webkit_notification_get_tag(note);
    if (!tag || std::string_view(tag).rfind("kestro-reminder", 0) != 0)
      notify_notification_set_category(shown, "email.arrived");
    g_object_set_data_full(G_OBJECT(shown), "kestro-note", g_object_ref(note), g_object_unref);
    notify_notification_add_action(
        shown, "default", "Open",
        +[](NotifyNotification* n, char*, gpointer s) {
          auto* shell = static_cast<DesktopShell*>(s);
          if (shell->closed_) return;
          auto* wn = static_cast<WebKitNotification*>(g_object_get_data(G_OBJECT(n), "kestro-note"));
          if (wn) webkit_notification_clicked(wn);
          gtk_window_present(shell->window_);
        },
        self, nullptr);
    // The page closing its notification (a newer one with the same tag) closes the desktop's.
    g_signal_connect_object(note, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer n) {
                              notify_notification_close(NOTIFY_NOTIFICATION(n), nullptr);
                            }),
                            shown, G_CONNECT_DEFAULT);
    // Dropped once the service says it is gone; until then the action callback needs it.
    g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }), nullptr);
    GError* err = nullptr;
    if (!notify_notification_show(shown, &err)) {
      self->logError(std::string("notification: ") + (err ? err->message : "not shown"));
      if (err) g_error_free(err);
      g_object_unref(shown);
      return FALSE;
    }
    return TRUE;
  }

  // {"method": "Name", "args": [...]} as a JSON text; answered later from the main thread.
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto* self = static_cast<DesktopShell*>(p);
    gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    Json msg = Json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed message: expected {method, args}");
      return TRUE;
    }
    const std::string method = msg["method"].get<std::string>();
    if (method == "__ready") {
      self->pageReady_ = true;
      while (!self->queued_.empty()) {
        self->run(self->queued_.front());
        self->queued_.pop_front();
      }
      webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
      return TRUE;
    }
    if (method == "__theme") {  // ["system" | "light" | "dark", drawn dark]
      const Json args = msg.value("args", Json::array());
      if (args.is_array() && args.size() == 2 && args[0].is_string() && args[1].is_boolean())
        self->theme_->pageTheme(args[0].get<std::string>(), args[1].get<bool>());
      webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* jsctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Json args = msg.value("args", Json::array());
    self->app_.go([self, reply, jsctx, method, args = std::move(args)] {
      auto r = invoke(self->app_, method, args);
      onMain([reply, jsctx, r = std::move(r)] {
        // Results travel as JSON text: the page parses it much faster than a built object.
        if (r.ok())
          webkit_script_message_reply_return_value(reply, jsc_value_new_string(jsctx, r->c_str()));
        else
          // The page reads the code and detail beside the text from this JSON.
          webkit_script_message_reply_return_error_message(reply, model::jsonText(errorReply(r.error())).c_str());
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsctx);
      });
    });
    return TRUE;
  }

  void install(const Menu& menu) {
    if (menubar_) gtk_widget_destroy(menubar_);
    if (accel_) {
      gtk_window_remove_accel_group(window_, accel_);
      g_object_unref(accel_);
    }
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel_);
    aboutBody_ = menu.aboutBody;
    menubar_ = gtk_menu_bar_new();
    for (const Submenu& sub : menu.submenus) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
      GtkWidget* items = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(items), accel_);
      for (const MenuItem& it : sub.items) {
        if (it.separator) {
          gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(it.label.c_str());
        if (it.accel)
          gtk_widget_add_accelerator(w, "activate", accel_,
                                     it.accel == ',' ? GDK_KEY_comma : gdk_unicode_to_keyval(it.accel),
                                     GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        g_object_set_data_full(G_OBJECT(w), "kestro-action", g_strdup(it.action.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
                           static_cast<DesktopShell*>(p)->activate(
                               static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestro-action")));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), top);
    }
    gtk_box_pack_start(box_, menubar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(box_, menubar_, 0);
    gtk_widget_show_all(menubar_);
  }

  void activate(const std::string& action) {
    if (action == "quit") {
      gtk_widget_destroy(GTK_WIDGET(window_));
    } else if (action == "about") {
      GtkWidget* dlg =
          gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", aboutBody_.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), "Kestro");
      gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
    } else {
      app_.emit(action);
    }
  }

  App& app_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::string aboutBody_;
  bool pageReady_ = false;          // main thread only
  std::deque<std::string> queued_;  // main thread only
  std::atomic<bool> closed_{false};
  std::unique_ptr<WindowTheme> theme_;
};

}  // namespace

int runDesktop(int argc, char** argv) {
  g_set_prgname("kestro");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "kestro: no display to open a window on; run `kestro serve` and open its address in a browser"
              << std::endl;
    return 1;
  }
  auto lock = DataDirLock::takeCurrent();
  if (!lock.ok()) {
    // Started from a menu there is no terminal to read: the message is shown in a window too.
    std::cerr << "kestro: " << lock.error().message() << std::endl;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                            lock.error().message().c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Kestro");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return 1;
  }
  // The user sits at this window: a locked keyring may show its own unlock prompt.
  auth::setUnlockPrompts(true);
  App app;
  DesktopShell shell(app);
  shell.build();
  app.startup(&shell);
  auto others = listenForOthers({&app, &shell, [&shell] {
                                   shell.raise();
                                   return Json::object();
                                 }});
  // Started for a mailto: link: its compose tab opens once the page listens.
  if (argc == 2)
    if (auto fields = parseMailto(argv[1])) shell.sendEvent("compose:mailto", &*fields);
  // A stop signal closes the window as the user would, so the stores are closed before exit.
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  gtk_main();
  if (notify_is_initted()) notify_uninit();
  others.reset();
  app.shutdown();
  app.waitIdle();
  return 0;
}

}  // namespace kestro::app
