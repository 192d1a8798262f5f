// GTK 3 + WebKitGTK 4.1 window shell. Everything here runs on the main thread
// except where marked; other threads reach it through run_on_main.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "app_config/app_config.h"
#include "frozen_capture/frozen_capture.h"
#include "paste_snippets/paste_snippets.h"
#include "screenshot_recording/screenshot_recording.h"
#include "shell/ipc.h"
#include "shell/main_thread.h"
#include "shell/notification_ops.h"
#include "shell/test_bridge.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "support/text.h"

namespace tessmark::shell {

void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

constexpr const char* kScheme = "tessmark";
constexpr const char* kHandlerName = "tessmark";

// Runs `fn` on the main loop and waits for the value it hands to its callback.
Json call_on_main(std::function<void(std::function<void(Json)>)> fn) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto future = promise->get_future();
  run_on_main([fn = std::move(fn), promise] {
    auto done = std::make_shared<bool>(false);
    fn([promise, done](Json value) {
      if (*done) return;
      *done = true;
      promise->set_value(std::move(value));
    });
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {{"err", "timed out"}};
  return future.get();
}

}  // namespace

struct Window {
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool ready = false;
  bool destroyed = false;  // between its destroy signal and its removal from the map
  std::string role;
  WindowShell::Impl* shell = nullptr;
};

struct WindowShell::Impl {
  app::AppContext& context;
  const app_config::AppConfig& config;
  ShellOptions options;
  Router router;
  EventHub hub;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::unique_ptr<TestBridge> bridge;
  std::thread reopen_listener;
  std::shared_ptr<startup::ReopenQueue> reopen_queue;
  // The page background of the theme in force, painted by the window and the web
  // view before the page's first frame so start-up never flashes another colour.
  GdkRGBA page_background{};
  GtkCssProvider* window_css = nullptr;

  Impl(app::AppContext& c, const commands::Dispatcher& d, const app_config::AppConfig& cfg, ShellOptions o)
      : context(c), config(cfg), options(std::move(o)), router(d, c, cfg, [](commands::RequestBudget::Start start) { run_on_main(std::move(start)); }) {}

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() || it->second->destroyed ? nullptr : it->second.get();
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
  static std::string hub_key(const std::string& label) { return "window:" + label; }

  Window* create_window(const app_config::WindowDefinition& def, const std::string& extra_script = {});
  void choose_page_background();
  void deliver(const std::string& label, const Json& message);
  void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_load_changed(Window& w, WebKitLoadEvent event);
  void run_file_chooser(Window& w, WebKitFileChooserRequest* request);
  void run_operation(const std::string& label, const std::string& op, const Json& args,
                     std::shared_ptr<commands::Resolver> resolver);
  void restore_main_window_if_ready();
  void restore_main_window();
  void lend_shell_control();
  void start_reopen_listener();
  BridgeControl bridge_control();
};

// ---- windows ---------------------------------------------------------------

// The page colours of the front end's two palettes; "system" follows the desktop's
// dark preference, as the page's prefers-color-scheme does.
void WindowShell::Impl::choose_page_background() {
  bool dark = false;
  std::string theme = "system";
  if (auto state = context.try_state<settings::SettingsState>()) {
    if (auto loaded = state->store.load()) theme = loaded->theme;
  }
  if (theme == "dark") {
    dark = true;
  } else if (theme != "light") {
    gboolean prefer_dark = FALSE;
    if (GtkSettings* gtk = gtk_settings_get_default())
      g_object_get(gtk, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    dark = prefer_dark;
  }
  const char* colour = dark ? "#15181d" : "#f5f7fa";
  gdk_rgba_parse(&page_background, colour);
  window_css = gtk_css_provider_new();
  const std::string css = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
}

Window* WindowShell::Impl::create_window(const app_config::WindowDefinition& def, const std::string& extra_script) {
  auto w = std::make_unique<Window>();
  w->label = def.label;
  w->shell = this;
  w->content = webkit_user_content_manager_new();
  // The page reads its label from here; the shell never takes it back from the page.
  const std::string meta = "window.__TESSMARK_WINDOW__ = Object.freeze({label: " + json_compact(Json(def.label)) + "});";
  WebKitUserScript* script = webkit_user_script_new(meta.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  if (!extra_script.empty()) {
    WebKitUserScript* extra = webkit_user_script_new(extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, extra);
    webkit_user_script_unref(extra);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::tessmark",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_script_message(*win, value, reply);
                     return TRUE;
                   }),
                   w.get());

  // A selector window joins the main window's web process: starting a fresh one can take
  // most of the selectors' readiness limit on a busy machine.
  Window* main = def.label.starts_with("frozen-capture-") ? find("main") : nullptr;
  WebKitWebView* related = main && !main->destroyed ? main->view : nullptr;
  // A related view takes its context from the view it joins; naming one as well is refused.
  w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   w->content, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                   "user-content-manager", w->content, nullptr));
  webkit_web_view_set_background_color(w->view, &page_background);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_load_changed(*win, event);
                   }),
                   w.get());
  // Pages stay on the application's own origin: a link or a dropped file never replaces them.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       return FALSE;
                     }
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                         g_str_has_prefix(uri, "tessmark://localhost/")) {
                       return FALSE;
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // The chooser is ours so that the back end learns which files the user picked.
  g_signal_connect(w->view, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->run_file_chooser(*win, request);
                     return TRUE;
                   }),
                   w.get());
  // Zoom hotkeys are off and nothing may open new views.
  g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->gtk), GTK_STYLE_PROVIDER(window_css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkWindow* win = GTK_WINDOW(w->gtk);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_default_size(win, def.width, def.height);
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, def.resizable);
  gtk_window_set_decorated(win, def.decorations);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->gtk, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     if (self->label == "main") {
                       // The application lives on in the tray; without one nothing could bring
                       // a hidden window back, so the close quits (asking when work would be lost).
                       if (startup::tray_is_shown(self->shell->context)) {
                         gtk_widget_hide(widget);
                       } else {
                         startup::request_application_quit(self->shell->context);
                       }
                       return TRUE;
                     }
                     // A frozen-capture overlay stays until its capture ends; every other window
                     // (scroll-capture windows among them) closes, and its owner reacts to that.
                     if (self->label.starts_with("frozen-capture-")) return TRUE;
                     return FALSE;
                   }),
                   w.get());
  // Another program may have taken a shortcut while we were away: check on focus.
  g_signal_connect(w->gtk, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     shortcuts::schedule_shortcut_repair(static_cast<Window*>(data)->shell->context, false);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     self->destroyed = true;
                     Impl* impl = self->shell;
                     const std::string label = self->label;
                     impl->hub.detach(hub_key(label));
                     // Freed after the signal returns: the widget still references it now.
                     run_on_main([impl, label] { impl->windows.erase(label); });
                   }),
                   w.get());

  Window* raw = w.get();
  windows[def.label] = std::move(w);
  const std::string label = def.label;
  hub.attach(hub_key(label), label, [this, label](const Json& message) { deliver(label, message); });
  const std::string url = std::string(kScheme) + "://localhost/" + def.page;
  webkit_web_view_load_uri(raw->view, url.c_str());
  if (def.visible) gtk_widget_show(raw->gtk);
  return raw;
}

// Any thread: hands one message to the page's plumbing.
void WindowShell::Impl::deliver(const std::string& label, const Json& message) {
  std::string script = "window.__TESSMARK_IPC__ && window.__TESSMARK_IPC__.receive(" + json_compact(message) + ");";
  run_on_main([this, label, script = std::move(script)] {
    if (Window* w = find(label)) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// ---- calls from pages --------------------------------------------------------

void WindowShell::Impl::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  auto answer = [js = static_cast<JSCContext*>(g_object_ref(js)),
                 reply = webkit_script_message_reply_ref(reply)](const Json& envelope) mutable {
    // Any thread: the reply goes back on the main loop, exactly once.
    std::string text = json_compact(envelope);
    run_on_main([js, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!jsc_value_is_string(value)) {
    answer(Json{{"err", "malformed IPC request"}});
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto request = parse_page_request(raw);
  g_free(raw);
  if (!request) {
    answer(Json{{"err", request.error().detail}});
    return;
  }
  if (request->kind == "ready") {
    w.ready = true;
    w.role = request->role;
    hub.page_ready(hub_key(w.label));
    answer(Json{{"ok", nullptr}});
    return;
  }
  auto once = std::make_shared<decltype(answer)>(std::move(answer));
  const std::string key = hub_key(w.label);
  auto responder = std::make_shared<EnvelopeResponder>(
      request->call_id, [once](Json envelope) { (*once)(envelope); },
      [this, key](Json message) { hub.send_to(key, std::move(message)); });
  router.invoke(w.label, *request, responder);
}

namespace {

void finish_scheme(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string read_stream(GInputStream* stream) {
  std::string out;
  if (!stream) return out;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

void WindowShell::Impl::on_scheme_request(WebKitURISchemeRequest* request) {
  const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_c ? method_c : "GET";
  static constexpr std::string_view kRawPrefix = "/__ipc/raw/";
  if (method == "POST" && path.starts_with(kRawPrefix)) {
    Window* w = find_view(webkit_uri_scheme_request_get_web_view(request));
    if (!w) {
      finish_scheme(request, 403, "application/json", json_compact(Json{{"err", "unknown window"}}), {});
      return;
    }
    std::map<std::string, std::string> headers;
    if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          hs,
          [](const char* name, const char* value, gpointer data) {
            std::string lower = ascii_lower(name);
            if (lower.starts_with("x-")) (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
          },
          &headers);
    }
    std::string body = read_stream(webkit_uri_scheme_request_get_http_body(request));
    g_object_ref(request);
    auto responder = std::make_shared<EnvelopeResponder>(
        nullptr,
        [request](Json envelope) {
          run_on_main([request, text = json_compact(envelope)] {
            finish_scheme(request, 200, "application/json", text, {{"Cache-Control", "no-store"}});
            g_object_unref(request);
          });
        },
        nullptr);
    router.invoke_raw(w->label, path.substr(kRawPrefix.size()), std::move(body), std::move(headers), responder);
    return;
  }
  const std::string asset_path = path == "/" ? "/index.html" : path;
  auto asset = app_config::load_asset(asset_path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", asset_path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
  if (asset_path.ends_with(".html")) headers.emplace_back("Content-Security-Policy", config.csp);
  finish_scheme(request, 200, asset->mime_type, std::move(asset->bytes), headers);
}

// ---- page loads, reopen -------------------------------------------------------

void WindowShell::Impl::on_load_changed(Window& w, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    // A reloaded settings view abandons its recording; the clean-up waits for
    // the registry's lock, which the main thread must never do.
    if (w.label == "main") {
      if (auto registry = context.try_state<shortcuts::ShortcutRegistry>())
        context.runtime().spawn_blocking([registry] { shortcuts::cleanup_shortcut_recording(*registry); });
    }
    w.ready = false;
    w.role.clear();
    hub.page_started(hub_key(w.label));
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || w.label != "main") return;
  auto flags = context.try_state<startup::RuntimeFlags>();
  if (!flags || flags->main_window_ready.exchange(true)) return;
  bool launched_at_login = false;
  for (const auto& a : options.args) launched_at_login = launched_at_login || a == "--startup";
  auto state = context.try_state<settings::SettingsState>();
  auto settings = state ? startup::load_startup_settings(*state)
                        : std::expected<startup::StartupSettings, std::string>(std::unexpected("no settings state"));
  // Staying hidden needs a tray to come back from.
  const bool keep_hidden =
      launched_at_login && settings && settings->hide_to_tray_on_startup && startup::tray_is_shown(context);
  gtk_window_set_position(GTK_WINDOW(w.gtk), GTK_WIN_POS_CENTER);
  if (!keep_hidden) {
    gtk_widget_show(w.gtk);
    gtk_window_present(GTK_WINDOW(w.gtk));
  }
  start_reopen_listener();
}

// Runs the file dialog for a page's <input type=file>; the chosen files go to the page and are
// remembered as the user's choice, the only files whose paths the page may ask for by name and size.
void WindowShell::Impl::run_file_chooser(Window& w, WebKitFileChooserRequest* request) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, GTK_WINDOW(w.gtk), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  struct Pending {
    Impl* shell;
    WebKitFileChooserRequest* request;
  };
  auto* pending = new Pending{this, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
                       g_slist_free_full(names, g_free);
                     }
                     if (paths.empty()) {
                       webkit_file_chooser_request_cancel(p->request);
                     } else {
                       if (auto chosen = p->shell->context.try_state<paste_snippets::ChosenFiles>()) {
                         chosen->remember(paths, std::chrono::steady_clock::now());
                       }
                       std::vector<const char*> list;
                       for (const auto& path : paths) list.push_back(path.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(p->request, list.data());
                     }
                     g_object_unref(p->request);
                     delete p;
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void WindowShell::Impl::restore_main_window_if_ready() {
  auto flags = context.try_state<startup::RuntimeFlags>();
  if (!flags || !flags->main_window_ready.load()) return;
  if (!find("main")) {
    std::fprintf(stderr, "Failed to restore the main window: Main window not found\n");
    return;
  }
  restore_main_window();
}

void WindowShell::Impl::restore_main_window() {
  Window* w = find("main");
  if (!w) return;
  context.emit("main-window-restoring", nullptr, "main");
  gtk_window_deiconify(GTK_WINDOW(w->gtk));
  gtk_widget_show(w->gtk);
  gtk_window_present(GTK_WINDOW(w->gtk));
}

// The lifecycle's hold on the shell: quit dialog, loop exit, restore, warnings. Any thread.
void WindowShell::Impl::lend_shell_control() {
  auto control = std::make_shared<startup::ShellControl>();
  control->show_quit_dialog = [this](startup::ShellControl::QuitDialog d, std::function<void(bool)> answer) {
    run_on_main([this, d = std::move(d), answer = std::move(answer)] {
      Window* main = find("main");
      GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->gtk) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.keep_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.quit_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      auto* heap = new std::function<void(bool)>(answer);
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                              auto* fn = static_cast<std::function<void(bool)>*>(data);
                              gtk_widget_destroy(GTK_WIDGET(dlg));
                              (*fn)(response == GTK_RESPONSE_OK);
                            }),
                            heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                            GConnectFlags(0));
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    });
  };
  control->exit_loop = [] {
    run_on_main([] { gtk_main_quit(); });
    return true;
  };
  control->restore_main_window = [this]() -> Result<void> {
    Json answer = call_on_main([this](std::function<void(Json)> done) {
      if (!find("main")) return done(Json{{"err", "Main window not found"}});
      restore_main_window();
      done(Json{{"ok", true}});
    });
    if (answer.contains("ok")) return {};
    return std::unexpected(Error{ErrorCode::kNotFound, answer.value("err", std::string("Main window not found"))});
  };
  control->restore_main_window_if_ready = [this] { run_on_main([this] { restore_main_window_if_ready(); }); };
  control->show_warning = [](std::string text) { run_on_main([text = std::move(text)] { show_startup_error(text); }); };
  context.manage<startup::ShellControl>(control);
}

void WindowShell::Impl::start_reopen_listener() {
  auto requests = context.try_state<startup::ReopenRequests>();
  if (!requests) return;
  {
    std::lock_guard lock(requests->mutex);
    reopen_queue = std::move(requests->receiver);
    requests->receiver.reset();
  }
  if (!reopen_queue) return;
  reopen_listener = std::thread([this, queue = reopen_queue] {
    while (queue->wait()) run_on_main([this] { restore_main_window_if_ready(); });
  });
}

// ---- shell operations ------------------------------------------------------------

void WindowShell::Impl::run_operation(const std::string& label, const std::string& op, const Json& args,
                                      std::shared_ptr<commands::Resolver> resolver) {
  // Notifications talk to the session bus, which may take its time: never on the GTK thread.
  if (op.starts_with("notification.")) {
    context.runtime().spawn_blocking([op, args, resolver] {
      auto answer = run_notification_operation(*platform::system_notifications(), op, args);
      if (!answer) return resolver->reject_text(op + " is not available on this platform");
      if (answer->contains("err")) return resolver->reject((*answer)["err"]);
      resolver->resolve((*answer)["ok"]);
    });
    return;
  }
  run_on_main([this, label, op, args, resolver] {
    const auto& id = config.identity;
    Window* w = find(label);
    GtkWindow* win = w ? GTK_WINDOW(w->gtk) : nullptr;
    auto ok = [&](const Json& v) { resolver->resolve(v); };
    if (op == "app.name") return ok(id.product_name);
    if (op == "app.version") return ok(id.version);
    if (op == "app.identifier") return ok(id.identifier);
    if (op == "app.shell_version") return ok(std::string(std::to_string(webkit_get_major_version()) + "." +
                                                         std::to_string(webkit_get_minor_version())));
    if (op == "app.bundle_type") return ok("deb");
    if (op == "app.supports_multiple_windows") return ok(true);
    if (op == "event.listen" || op == "event.unlisten") return ok(nullptr);  // the page keeps its own listeners
    if (op == "event.emit" || op == "event.emit_to") {
      if (!args.contains("event") || !args["event"].is_string()) return resolver->reject_text("event name missing");
      const std::string target = op == "event.emit_to" && args.contains("target") && args["target"].is_string()
                                     ? args["target"].get<std::string>()
                                     : std::string();
      context.emit(args["event"].get<std::string>(), args.value("payload", Json()), target);
      return ok(nullptr);
    }
    if (op == "opener.open_url") {
      const std::string url = args.value("url", "");
      if (!app_config::is_openable_url(url)) return resolver->reject_text("URL not allowed: " + url);
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(win, url.c_str(), GDK_CURRENT_TIME, &error)) {
        std::string text = error ? error->message : "cannot open URL";
        if (error) g_error_free(error);
        return resolver->reject_text(text);
      }
      return ok(nullptr);
    }
    if (op == "window.get_all_windows") {
      Json labels = Json::array();
      for (const auto& [l, win_ptr] : windows) labels.push_back(l);
      return ok(labels);
    }
    if (!win) return resolver->reject_text("window not found: " + label);
    if (op == "window.show") return gtk_widget_show(w->gtk), ok(nullptr);
    if (op == "window.hide") return gtk_widget_hide(w->gtk), ok(nullptr);
    if (op == "window.close") {
      // Goes through the same close request as the title bar's button.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      gboolean handled = FALSE;
      g_signal_emit_by_name(w->gtk, "delete-event", event, &handled);
      gdk_event_free(event);
      if (!handled) gtk_widget_destroy(w->gtk);
      return ok(nullptr);
    }
    if (op == "window.minimize") return gtk_window_iconify(win), ok(nullptr);
    if (op == "window.unminimize") return gtk_window_deiconify(win), ok(nullptr);
    if (op == "window.maximize") return gtk_window_maximize(win), ok(nullptr);
    if (op == "window.toggle_maximize" || op == "window.toggle_maximize_internal") {
      gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
      return ok(nullptr);
    }
    if (op == "window.set_focus") return gtk_window_present(win), ok(nullptr);
    if (op == "window.set_always_on_top") return gtk_window_set_keep_above(win, args.value("value", false)), ok(nullptr);
    if (op == "window.start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(w->gtk);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return ok(nullptr);
    }
    if (op == "window.is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(win)));
    if (op == "window.is_visible") return ok(static_cast<bool>(gtk_widget_get_visible(w->gtk)));
    if (op == "window.is_focused") return ok(static_cast<bool>(gtk_window_is_active(win)));
    if (op == "window.is_decorated") return ok(static_cast<bool>(gtk_window_get_decorated(win)));
    if (op == "window.is_resizable") return ok(static_cast<bool>(gtk_window_get_resizable(win)));
    if (op == "window.is_minimized") {
      GdkWindow* gdk = gtk_widget_get_window(w->gtk);
      return ok(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    if (op == "window.title") return ok(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
    if (op == "window.scale_factor") return ok(gtk_widget_get_scale_factor(w->gtk));
    if (op == "window.inner_size" || op == "window.outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      const int scale = gtk_widget_get_scale_factor(w->gtk);
      return ok(Json{{"width", width * scale}, {"height", height * scale}});
    }
    resolver->reject_text(op + " is not available on this platform");
  });
}

// ---- test control -------------------------------------------------------------------

BridgeControl WindowShell::Impl::bridge_control() {
  BridgeControl control;
  control.choose_files = [this](const std::vector<std::string>& paths) {
    auto chosen = context.try_state<paste_snippets::ChosenFiles>();
    if (!chosen) return Json{{"err", "no chooser state"}};
    chosen->remember(paths, std::chrono::steady_clock::now());
    return Json{{"ok", nullptr}};
  };
  control.eval = [this](const std::string& label, const std::string& script) {
    return call_on_main([this, label, script](std::function<void(Json)> done) {
      Window* w = find(label);
      if (!w) return done(Json{{"err", "no window " + label}});
      auto* cb = new std::function<void(Json)>(std::move(done));
      webkit_web_view_call_async_javascript_function(
          w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Json)>> fn(static_cast<std::function<void(Json)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              (*fn)(Json{{"err", error ? error->message : "script failed"}});
              if (error) g_error_free(error);
              return;
            }
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            (*fn)(Json{{"ok", text ? json_parse(text).value_or(Json()) : Json()}});
            g_free(text);
            g_object_unref(value);
          },
          cb);
    });
  };
  control.snapshot = [this](const std::string& label, const std::string& path) {
    return call_on_main([this, label, path](std::function<void(Json)> done) {
      Window* w = find(label);
      if (!w) return done(Json{{"err", "no window " + label}});
      auto* ctx = new std::pair<std::function<void(Json)>, std::string>(std::move(done), path);
      webkit_web_view_get_snapshot(
          w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<std::function<void(Json)>, std::string>> c(
                static_cast<std::pair<std::function<void(Json)>, std::string>*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
              c->first(Json{{"err", error ? error->message : "snapshot failed"}});
              if (error) g_error_free(error);
              return;
            }
            const bool written = cairo_surface_write_to_png(surface, c->second.c_str()) == CAIRO_STATUS_SUCCESS;
            Json size = {{"width", cairo_image_surface_get_width(surface)},
                         {"height", cairo_image_surface_get_height(surface)}};
            cairo_surface_destroy(surface);
            c->first(written ? Json{{"ok", size}} : Json{{"err", "cannot write PNG"}});
          },
          ctx);
    });
  };
  control.open_window = [this](const std::string& label, const Json& emit) {
    return call_on_main([this, label, emit](std::function<void(Json)> done) {
      if (label.empty() || find(label)) return done(Json{{"err", "bad or duplicate label"}});
      app_config::WindowDefinition def;
      def.label = label;
      def.visible = true;
      def.decorations = true;
      def.min_width = def.min_height = 100;
      def.width = 400;
      def.height = 300;
      create_window(def);
      Json queued = Json::array();
      if (emit.is_object() && emit.contains("event")) {
        for (auto& key : hub.emit(emit["event"].get<std::string>(), emit.value("payload", Json()), label)) {
          queued.push_back(key);
        }
      }
      done(Json{{"ok", {{"queued", queued}}}});
    });
  };
  control.quit = [this] {
    startup::request_application_quit(context);
    return Json{{"ok", nullptr}};
  };
  control.windows = [this] {
    return call_on_main([this](std::function<void(Json)> done) {
      Json list = Json::array();
      for (const auto& [label, w] : windows) {
        if (w->destroyed) continue;
        list.push_back({{"label", label},
                        {"visible", static_cast<bool>(gtk_widget_get_visible(w->gtk))},
                        {"ready", w->ready},
                        {"role", w->role}});
      }
      done(Json{{"ok", list}});
    });
  };
  return control;
}


// ---- windows for the frozen capture ----------------------------------------------

namespace {

// Paints `png` (the whole display, physical pixels) as the window's own background, so the
// image is on screen from the window's first frame, before its page has drawn anything; the
// page's transparent view lays the selection over it. The surface lives as long as the window.
void paint_under_page(Window& w, const std::string& png, double scale_factor) {
  struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  // Logical pixels per physical one: the image fills the window exactly.
  const double scale = scale_factor > 0 ? 1.0 / scale_factor : 1.0;
  struct Background {
    cairo_surface_t* image;
    double scale;
  };
  g_signal_connect_data(w.gtk, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                          auto* b = static_cast<Background*>(data);
                          cairo_save(cr);
                          cairo_scale(cr, b->scale, b->scale);
                          cairo_set_source_surface(cr, b->image, 0, 0);
                          cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                          cairo_paint(cr);
                          cairo_restore(cr);
                          return FALSE;
                        }),
                        new Background{image, scale},
                        [](gpointer data, GClosure*) {
                          auto* b = static_cast<Background*>(data);
                          cairo_surface_destroy(b->image);
                          delete b;
                        },
                        GConnectFlags(0));
}

// Queries and commands from any thread, carried out on the main loop in order.
// Destroys are deferred to an idle callback: the caller may be that window's own
// script-message handler.
class ShellWindowHost : public frozen_capture::WindowHost {
 public:
  explicit ShellWindowHost(WindowShell::Impl* impl) : impl_(impl) {}

  std::vector<std::string> window_labels() override {
    Json labels = call_on_main([this](std::function<void(Json)> done) {
      Json list = Json::array();
      for (const auto& [label, w] : impl_->windows)
        if (!w->destroyed) list.push_back(label);
      done(list);
    });
    std::vector<std::string> out;
    if (labels.is_array())
      for (const auto& l : labels) out.push_back(l.get<std::string>());
    return out;
  }
  bool has_window(const std::string& label) override {
    return on_window(label, [](Window&) { return Json(true); }).value_or(Json(false)) == Json(true);
  }
  Result<void> create_selector_window(const frozen_capture::SelectorWindowSpec& spec) override {
    Json answer = call_on_main([this, spec](std::function<void(Json)> done) {
      if (impl_->find(spec.label)) return done(Json{{"err", "a window labelled " + spec.label + " already exists"}});
      app_config::WindowDefinition def;
      def.label = spec.label;
      def.title = spec.title;
      def.width = static_cast<int>(spec.width);
      def.height = static_cast<int>(spec.height);
      def.min_width = def.min_height = 1;
      def.resizable = false;
      def.visible = false;
      def.decorations = false;
      def.focused = false;
      def.skip_taskbar = true;
      Window* w = impl_->create_window(def, spec.init_script);
      GtkWindow* win = GTK_WINDOW(w->gtk);
      GdkScreen* screen = gtk_widget_get_screen(w->gtk);
      if (spec.background) {
        paint_under_page(*w, *spec.background, spec.scale_factor);
      } else if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(w->gtk, rgba);
      }
      gtk_widget_set_app_paintable(w->gtk, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_accept_focus(win, FALSE);
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_window_move(win, spec.x, spec.y);
      done(Json{{"ok", true}});
    });
    return to_result(answer);
  }
  Result<void> show_passive(const std::string& label, std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height) override {
    return to_result(on_window(label, [=](Window& w) {
      GtkWindow* win = GTK_WINDOW(w.gtk);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      gtk_window_move(win, x / scale, y / scale);
      gtk_window_resize(win, static_cast<int>(width) / scale, static_cast<int>(height) / scale);
      gtk_window_set_accept_focus(win, FALSE);
      gtk_widget_realize(w.gtk);
      // An empty input shape lets clicks through to what lies below.
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.gtk, none);
      cairo_region_destroy(none);
      gtk_widget_show(w.gtk);
      gtk_window_move(win, x / scale, y / scale);
      return Json(true);
    }));
  }
  bool is_composited() override {
    Json answer = call_on_main([](std::function<void(Json)> done) {
      GdkScreen* screen = gdk_screen_get_default();
      done(Json(screen && gdk_screen_is_composited(screen)));
    });
    return answer.is_boolean() && answer.get<bool>();
  }
  Result<void> make_interactive(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) {
      gtk_window_set_accept_focus(GTK_WINDOW(w.gtk), TRUE);
      gtk_widget_input_shape_combine_region(w.gtk, nullptr);
      return Json(true);
    }));
  }
  Result<void> focus(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) {
      gtk_window_present(GTK_WINDOW(w.gtk));
      if (GdkWindow* gdk = gtk_widget_get_window(w.gtk)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
      return Json(true);
    }));
  }
  void destroy(const std::string& label) override {
    auto* heap = new std::pair<WindowShell::Impl*, std::string>(impl_, label);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<WindowShell::Impl*, std::string>*>(data);
          if (Window* w = p->first->find(p->second)) gtk_widget_destroy(w->gtk);
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::pair<WindowShell::Impl*, std::string>*>(data); });
  }
  Result<bool> is_visible(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) { return Json(static_cast<bool>(gtk_widget_get_visible(w.gtk))); }));
  }
  Result<bool> is_focused(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) { return Json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.gtk)))); }));
  }
  Result<bool> is_minimized(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.gtk);
      return Json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }));
  }
  Result<void> show(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_widget_show(w.gtk), Json(true); }));
  }
  Result<void> hide(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_widget_hide(w.gtk), Json(true); }));
  }
  Result<void> minimize(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_window_iconify(GTK_WINDOW(w.gtk)), Json(true); }));
  }
  Result<void> unminimize(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_window_deiconify(GTK_WINDOW(w.gtk)), Json(true); }));
  }
  Result<void> set_always_on_top(const std::string& label, bool on_top) override {
    return to_result(on_window(label, [on_top](Window& w) {
      gtk_window_set_keep_above(GTK_WINDOW(w.gtk), on_top);
      return Json(true);
    }));
  }
  Result<void> show_no_activate(const std::string& label, bool visible) override {
    return to_result(on_window(label, [visible](Window& w) {
      GtkWindow* win = GTK_WINDOW(w.gtk);
      if (visible) {
        const gboolean focus_on_map = gtk_window_get_focus_on_map(win);
        gtk_window_set_focus_on_map(win, FALSE);
        gtk_widget_show(w.gtk);
        gtk_window_set_focus_on_map(win, focus_on_map);
      } else {
        gtk_widget_hide(w.gtk);
      }
      // The server has carried the change out before a grab that follows on another connection.
      gdk_display_sync(gtk_widget_get_display(w.gtk));
      return Json(true);
    }));
  }

 private:
  std::optional<Json> on_window(const std::string& label, std::function<Json(Window&)> fn) {
    Json answer = call_on_main([this, label, fn = std::move(fn)](std::function<void(Json)> done) {
      Window* w = impl_->find(label);
      if (!w) return done(Json{{"err", "window not found: " + label}});
      done(Json{{"ok", fn(*w)}});
    });
    if (answer.contains("ok")) return answer["ok"];
    last_error_ = answer.value("err", std::string("window shell unavailable"));
    return std::nullopt;
  }
  Result<void> to_result(const Json& answer) {
    if (answer.contains("ok")) return {};
    return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
  }
  Result<void> to_result(const std::optional<Json>& answer) {
    if (answer) return {};
    return fail(ErrorCode::kIo, last_error_);
  }
  Result<bool> to_bool(const std::optional<Json>& answer) {
    if (answer && answer->is_boolean()) return answer->get<bool>();
    return fail(ErrorCode::kIo, last_error_);
  }

  WindowShell::Impl* impl_;
  thread_local static std::string last_error_;
};
thread_local std::string ShellWindowHost::last_error_;

// ---- the recording HUD window ----------------------------------------------------------

// GTK speaks logical pixels; the HUD's rules speak physical ones, so sizes and positions
// are multiplied by the window's (integer) scale on the way out and divided on the way in.
class ShellHudHost final : public screenshot_recording::HudWindowHost {
 public:
  explicit ShellHudHost(WindowShell::Impl* impl) : impl_(impl), windows_(impl) {}

  bool has_window(std::string_view label) override { return windows_.has_window(std::string(label)); }
  Result<void> create_hud_window(double logical_width, double logical_height) override {
    Json answer = call_on_main([this, logical_width, logical_height](std::function<void(Json)> done) {
      const std::string label(screenshot_recording::kHudLabel);
      if (impl_->find(label)) return done(Json{{"err", "a window labelled " + label + " already exists"}});
      app_config::WindowDefinition def;
      def.label = label;
      def.title = "Tessmark";
      def.width = static_cast<int>(std::lround(logical_width));
      def.height = static_cast<int>(std::lround(logical_height));
      def.min_width = def.min_height = 1;
      def.resizable = false;
      def.visible = false;
      def.decorations = false;
      def.focused = false;
      def.skip_taskbar = true;
      Window* w = impl_->create_window(def, "window.__TESSMARK_SCREENSHOT_RECORDING_HUD__ = true;");
      GtkWindow* win = GTK_WINDOW(w->gtk);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->gtk))) gtk_widget_set_visual(w->gtk, rgba);
      gtk_widget_set_app_paintable(w->gtk, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_widget_realize(w->gtk);
      done(Json{{"ok", true}});
    });
    if (answer.contains("ok")) return {};
    return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
  }
  Result<void> hide(std::string_view label) override { return windows_.hide(std::string(label)); }
  Result<bool> is_visible(std::string_view label) override { return windows_.is_visible(std::string(label)); }
  Result<void> show_inactive(std::string_view label) override { return windows_.show_no_activate(std::string(label), true); }
  Result<double> scale_factor(std::string_view label) override {
    auto v = query(label, [](Window& w) { return Json(std::max(1, gtk_widget_get_scale_factor(w.gtk))); });
    if (!v) return std::unexpected(v.error());
    return v->get<double>();
  }
  Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.gtk), &width, &height);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      return Json::array({std::max(0, width) * scale, std::max(0, height) * scale});
    });
    if (!v) return std::unexpected(v.error());
    return std::pair{(*v)[0].get<std::uint32_t>(), (*v)[1].get<std::uint32_t>()};
  }
  Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.gtk), &x, &y);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      return Json::array({x * scale, y * scale});
    });
    if (!v) return std::unexpected(v.error());
    return std::pair{(*v)[0].get<std::int32_t>(), (*v)[1].get<std::int32_t>()};
  }
  Result<void> set_inner_size(std::string_view label, double logical_width, double logical_height) override {
    auto v = query(label, [=](Window& w) {
      gtk_window_resize(GTK_WINDOW(w.gtk), static_cast<int>(std::lround(logical_width)),
                        static_cast<int>(std::lround(logical_height)));
      return Json(true);
    });
    if (!v) return std::unexpected(v.error());
    return {};
  }
  Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    auto v = query(label, [=](Window& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      gtk_window_move(GTK_WINDOW(w.gtk), x / scale, y / scale);
      return Json(true);
    });
    if (!v) return std::unexpected(v.error());
    return {};
  }
  Result<std::optional<screenshot_recording::MonitorArea>> monitor_of(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      gtk_widget_realize(w.gtk);
      GdkWindow* gdk = gtk_widget_get_window(w.gtk);
      GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(w.gtk), gdk) : nullptr;
      return monitor_json(m);
    });
    if (!v) return std::unexpected(v.error());
    return area(*v);
  }
  Result<std::optional<screenshot_recording::MonitorArea>> primary_monitor() override {
    Json v = call_on_main([](std::function<void(Json)> done) {
      GdkDisplay* display = gdk_display_get_default();
      done(monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr));
    });
    return area(v);
  }

 private:
  static Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle work{};
    gdk_monitor_get_workarea(m, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    return Json::array({work.x * scale, work.y * scale, std::max(0, work.width) * scale, std::max(0, work.height) * scale, scale});
  }
  static std::optional<screenshot_recording::MonitorArea> area(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    return screenshot_recording::MonitorArea{v[0].get<std::int32_t>(), v[1].get<std::int32_t>(), v[2].get<std::uint32_t>(),
                                             v[3].get<std::uint32_t>(), v[4].get<double>()};
  }
  Result<Json> query(std::string_view label, std::function<Json(Window&)> fn) {
    Json answer = call_on_main([this, label = std::string(label), fn = std::move(fn)](std::function<void(Json)> done) {
      Window* w = impl_->find(label);
      if (!w) return done(Json{{"err", "window not found: " + label}});
      done(Json{{"ok", fn(*w)}});
    });
    if (answer.contains("ok")) return answer["ok"];
    return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
  }

  WindowShell::Impl* impl_;
  ShellWindowHost windows_;
};

}  // namespace

// ---- public ----------------------------------------------------------------------------

bool init_display(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

void show_startup_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessmark");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WindowShell>> WindowShell::build(app::AppContext& context,
                                                        const commands::Dispatcher& dispatcher,
                                                        const app_config::AppConfig& config, ShellOptions options) {
  if (!gdk_display_get_default()) return std::unexpected(Error{ErrorCode::kIo, "no display"});
  auto impl = std::make_unique<Impl>(context, dispatcher, config, std::move(options));
  Impl* raw = impl.get();
  raw->router.set_operation_runner([raw](const std::string& label, const std::string& op, const Json& args,
                                         std::shared_ptr<commands::Resolver> resolver) {
    raw->run_operation(label, op, args, std::move(resolver));
  });
  context.add_event_sink([raw](std::string_view name, const Json& payload, std::string_view target) {
    raw->hub.emit(name, payload, target);
  });

  raw->web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      raw->web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->on_scheme_request(request); },
      raw, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(raw->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  raw->choose_page_background();
  for (const auto& def : config.windows) raw->create_window(def);
  if (auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>()) {
    frozen->set_window_host(std::make_shared<ShellWindowHost>(raw));
  }
  if (auto hud = context.try_state<screenshot_recording::HudWindowSlot>()) {
    std::lock_guard lock(hud->mutex);
    hud->host = std::make_shared<ShellHudHost>(raw);
  }
  raw->lend_shell_control();
  // After the windows exist, so a test's first event already finds the page it waits for.
  if (auto switch_file = test_bridge_switch()) {
    auto bridge = TestBridge::start(raw->router, raw->hub, context, raw->bridge_control(), *switch_file);
    if (!bridge) return std::unexpected(bridge.error());
    raw->bridge = std::move(*bridge);
  }

  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

WindowShell::~WindowShell() {
  // The lifecycle must not reach a shell that is gone.
  if (auto control = impl_->context.try_state<startup::ShellControl>()) *control = startup::ShellControl{};
  if (auto frozen = impl_->context.try_state<frozen_capture::FrozenCaptureManager>()) frozen->set_window_host(nullptr);
  if (auto hud = impl_->context.try_state<screenshot_recording::HudWindowSlot>()) {
    std::lock_guard lock(hud->mutex);
    hud->host.reset();
  }
  impl_->bridge.reset();
  if (impl_->reopen_queue) impl_->reopen_queue->close();
  if (impl_->reopen_listener.joinable()) impl_->reopen_listener.join();
  for (auto& [label, w] : impl_->windows) impl_->hub.detach(Impl::hub_key(label));
  if (impl_->window_css) g_object_unref(impl_->window_css);
}

int WindowShell::run() {
  if (impl_->options.setup) {
    auto* setup = new std::function<void()>(std::move(impl_->options.setup));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        setup, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  gtk_main();
  return 0;
}

}  // namespace tessmark::shell
