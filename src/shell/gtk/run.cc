#include "shell/gtk/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "account/log_value.h"
#include "app/app.h"
#include "app/context.h"
#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/lifecycle.h"
#include "app/settings_file.h"
#include "client/settings.h"
#include "platform/env.h"
#include "shell/asset_table.h"
#include "shell/bridge.h"
#include "shell/theme.h"

namespace larkspan::shell {
namespace {

// Set to "1" by the window test: once the page has answered, one line "page: {json}" with what
// the page shows goes to standard output, and "exit: hook ran" once the exit hook is done.
constexpr const char* kProbeVariable = "LARKSPAN_WINDOW_PROBE";

bool probe_mode() {
  const char* v = g_getenv(kProbeVariable);
  return v != nullptr && std::string_view(v) == "1";
}

// One line of the window test's report on standard output.
void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// In the window test, links meant for the system browser are reported instead of opened, so
// the test never starts a browser on the machine.
class ProbeEnv : public platform::ForwardingEnv {
 public:
  Status open_uri(const std::string& uri) override {
    report("browser: " + log_value(uri));
    return {};
  }
};

// Runs in the page: waits until the page has answered its first command and shows a form or
// the tab bar (or gives up after 20 s),
// checks that an unknown command is rejected and that a task's answer arrives, hands two links
// to the browser (by command and by a new window) and tries to leave the page, lets two frames
// paint, then reports what is on screen, how many runs the page's local storage remembers and
// whether the view asks pages for their dark look.
constexpr const char* kProbeScript = R"JS(
for (let i = 0; i < 400; i++) {
  const el = document.querySelector('[data-bridge]');
  const form = document.getElementById('login-form') || document.querySelector('.tabbar');
  if (el && el.dataset.bridge !== 'waiting' && form) {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    let unknown = 'resolved';
    try { await window.HostBridge.invoke('no_such_command', {}); } catch (e) { unknown = e; }
    // A command that runs as a task answers from a worker thread.
    const task = await window.HostBridge.invoke('kernel_status', {}).then(
        () => 'resolved', () => 'rejected');
    const prefs = await window.HostBridge.invoke('load_prefs', {});
    await window.HostBridge.invoke('open_https', { url: 'https://example.test/command' });
    window.open('https://example.test/new-window', '_blank');
    location.href = 'http://127.0.0.1:59999/away';
    const runs = Number(localStorage.getItem('larkspan.windowProbe') || '0') + 1;
    localStorage.setItem('larkspan.windowProbe', String(runs));
    const dark = matchMedia('(prefers-color-scheme: dark)').matches;
    return JSON.stringify({ bridge: el.dataset.bridge, screen: el.dataset.screen,
                            login: form.id === 'login-form', text: el.textContent, unknown, task,
                            prefs, width: window.innerWidth, height: window.innerHeight, runs,
                            dark });
  }
  await new Promise((r) => setTimeout(r, 50));
}
return JSON.stringify({ bridge: 'timeout' });
)JS";

// Puts the light form of the theme in place of a dark one: GTK draws the window and its dialogs
// with it, and the web view asks pages for their dark look when either setting says dark.
void keep_light(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  if (prefer_dark) g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  if (name != nullptr && *name != '\0') {
    const std::string light = light_theme_name(name);
    if (light != name) g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
  }
  g_free(name);
}

class GtkMainWindow : public ShellWindow {
 public:
  Status set_light_theme() override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return error("no GTK settings");
    keep_light(settings);
    if (!watching_) {
      // The system may switch to a dark theme while the program runs.
      auto again = +[](GtkSettings* s, GParamSpec*, gpointer) { keep_light(s); };
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(again), nullptr);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(again),
                       nullptr);
      watching_ = true;
    }
    return {};
  }
  GtkWidget* widget = nullptr;

 private:
  bool watching_ = false;
};

class GtkShell : public Shell {
 public:
  GtkShell(App& app, AppContext ctx) : app_(app), ctx_(std::move(ctx)) {}

  ShellWindow* window(std::string_view label) override {
    return label == "main" && main_.widget != nullptr ? &main_ : nullptr;
  }

  void create_main_window();
  void request_exit();
  App& app() { return app_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  void set_icon(GtkWindow* window);
  void probe_page();

  App& app_;
  AppContext ctx_;
  GtkMainWindow main_;
  WebKitWebView* view_ = nullptr;
  bool probed_ = false;
};

// The answer of one bridge message. It may come from any thread, and the dispatcher may drop
// its last reference on any thread; the WebKit objects therefore travel with the answer to the
// main thread, which alone touches them and releases them.
class BridgeReply : public Reply {
 public:
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

  void resolve(std::string json) override { deliver(resolve_envelope(json)); }
  void reject(std::string text) override { deliver(reject_envelope(text)); }

 private:
  struct Delivery {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string envelope;
    ~Delivery() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  };

  void deliver(std::string envelope) {
    if (reply_ == nullptr) return;  // answered already
    auto* d = new Delivery{std::exchange(reply_, nullptr), std::exchange(js_, nullptr),
                           std::move(envelope)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Delivery*>(p);
          JSCValue* v = jsc_value_new_string(d->js, d->envelope.c_str());
          webkit_script_message_reply_return_value(d->reply, v);
          g_object_unref(v);
          return G_SOURCE_REMOVE;
        },
        d, [](gpointer p) { delete static_cast<Delivery*>(p); });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

std::string data_folder(const char* base) {
  return std::string(base) + "/" + kAppIdentifier + "/webview";
}

void GtkShell::create_main_window() {
  const MainWindowConfig& cfg = ctx_.windows.front();

  // The page's storage lives in the program's own folders, so it survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder(g_get_user_data_dir()).c_str(), "base-cache-directory",
      data_folder(g_get_user_cache_dir()).c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The test's script opens a window without a user's click, which the popup blocker would stop
  // before the program's own handling of new windows is reached.
  if (probe_mode()) webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(cfg.width),
                              static_cast<int>(cfg.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(cfg.min_width);
  geometry.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window), cfg.closable);
  set_icon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  main_.widget = window;

  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + cfg.start_page).c_str());
  if (cfg.visible) gtk_widget_show_all(window);
  if (cfg.focused) gtk_window_present(GTK_WINDOW(window));
}

void GtkShell::set_icon(GtkWindow* window) {
  if (!ctx_.window_icon_png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const auto* bytes = reinterpret_cast<const guchar*>(ctx_.window_icon_png->data());
  // A broken icon leaves the system's default in place.
  if (gdk_pixbuf_loader_write(loader, bytes, ctx_.window_icon_png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gtk_window_set_icon(window, pixbuf);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void GtkShell::request_exit() {
  if (main_.widget != nullptr) {
    gtk_widget_destroy(main_.widget);  // "destroy" ends the loop
  } else {
    gtk_main_quit();
  }
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*shell->ctx_.assets, path != nullptr ? path : "");
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  auto answer = std::make_shared<BridgeReply>(reply, jsc_value_get_context(value));
  // Navigation never leaves the program's page, so this holds for every frame of the view; it
  // is checked again here because the bridge must serve no other page.
  const char* uri = webkit_web_view_get_uri(shell->view_);
  if (uri == nullptr || !is_own_page(uri)) {
    answer->reject(foreign_page_text());
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  carry_message(shell->app_, json != nullptr ? json : "", answer);
  g_free(json);
  return TRUE;
}

const char* action_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// The program has one window: links meant for a new one go to the system browser.
void open_in_browser(const std::string& uri) {
  if (is_web_link(uri)) (void)platform::env().open_uri(uri);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const std::string target = action_uri(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_in_browser(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(target)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (probe_mode()) report("refused: " + log_value(target));
  return TRUE;
}

// window.open() asks for a new view directly; no view is made.
GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_in_browser(action_uri(action));
  return nullptr;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_FINISHED) shell->probe_page();
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer) {
  std::fprintf(stderr, "larkspan: the page did not load (%s): %s\n",
               log_value(uri != nullptr ? uri : "").c_str(), log_value(error->message).c_str());
  if (probe_mode()) report(R"(page: {"bridge":"load-failed"})");
  return FALSE;
}

// The background colour the theme gives the window "main", as "#rrggbb".
std::string window_background(GtkWidget* window) {
  GdkRGBA* rgba = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL,
                        GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &rgba, nullptr);
  if (rgba == nullptr) return "";
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<unsigned>(rgba->red * 255 + 0.5),
                static_cast<unsigned>(rgba->green * 255 + 0.5),
                static_cast<unsigned>(rgba->blue * 255 + 0.5));
  gdk_rgba_free(rgba);
  return hex;
}

void GtkShell::probe_page() {
  if (!probe_mode() || probed_) return;
  probed_ = true;
  if (main_.widget != nullptr) report("theme: background " + window_background(main_.widget));
  webkit_web_view_call_async_javascript_function(
      view_, kProbeScript, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &err);
        if (value == nullptr) {
          report(R"(page: {"bridge":"probe-failed"})");
          std::fprintf(stderr, "larkspan: probe failed: %s\n", log_value(err->message).c_str());
          g_error_free(err);
        } else {
          char* text = jsc_value_to_string(value);
          report(std::string("page: ") + text);
          g_free(text);
          g_object_unref(value);
        }
        std::fflush(stdout);
      },
      nullptr);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  on_run_event(static_cast<GtkShell*>(self)->app_, RunEvent::ExitRequested);
  return FALSE;  // never held back
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->main_.widget = nullptr;
  shell->view_ = nullptr;
  gtk_main_quit();
}

gboolean on_exit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->request_exit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run() {
  auto settings = load_program_settings();
  if (!settings) {
    std::fprintf(stderr, "larkspan: %s\n", settings.error().c_str());
    std::_Exit(1);
  }
  App app(std::move(*settings));
  AppContext ctx = make_context_on_thread(
      [] { return make_context(std::make_unique<AssetTable>(embedded_asset_data())); });

  // GTK_THEME outranks every theme setting, and GTK and the web view read it again whenever the
  // theme changes; its dark variant is dropped here, while no other thread can read the
  // environment.
  if (const char* theme = g_getenv("GTK_THEME"); theme != nullptr && *theme != '\0') {
    g_setenv("GTK_THEME", light_theme_name(theme).c_str(), TRUE);
  }
  // Without a GPU the web view's GPU painting runs on a software renderer that compiles a
  // shader for each new kind of drawing, seconds of CPU before the first frame; this page is
  // cheap to paint on the CPU (compositing stays on GL). A value the user set is kept.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "larkspan: cannot open the display %s\n", display ? display : "");
    std::_Exit(1);
  }
  ProbeEnv probe_env;
  if (probe_mode()) platform::set_env(&probe_env);
  GtkShell shell(app, std::move(ctx));
  // A session ending, a service manager or Ctrl-C end the program the way closing the window
  // does, so the exit hook still puts the user's network back.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, &shell);

  g_idle_add_once(
      [](gpointer p) {
        auto* shell = static_cast<GtkShell*>(p);
        shell->create_main_window();
        if (Status st = setup_app(shell->app(), *shell); !st) {
          std::fprintf(stderr, "larkspan: start-up failed: %s\n", st.error().c_str());
          std::fflush(stderr);
          std::abort();
        }
      },
      &shell);
  gtk_main();

  on_run_event(app, RunEvent::Exit);
  if (probe_mode()) report("exit: hook ran");
  std::fflush(nullptr);
  // Tasks still running end with the process; nothing is torn down under them.
  std::_Exit(0);
}

}  // namespace larkspan::shell
