// Every window's page: the web view, the embedded front end served from the "tessmark"
// scheme, calls from the page and their answers, its file chooser and window operations.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>

#include "app_config/app_config.h"
#include "commands/commands.h"
#include "paste_snippets/paste_snippets.h"
#include "scroll_capture/scroll_capture.h"
#include "settings/settings_store.h"
#include "shell/notification_ops.h"
#include "shell/window_shell_internal.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::shell {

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
  const bool cpu_compositing = !def.skip_taskbar && !gpu_render_node_present();
  // Composited on the CPU, WebKit draws the theme's overlay scrollbars after all content, over
  // drawers and dialogs; the page's own thin scrollbars are painted in their place instead.
  if (cpu_compositing) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "* { scrollbar-width: auto !important; scrollbar-color: auto !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(w->content, sheet);
    webkit_user_style_sheet_unref(sheet);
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
  // Without a GPU, compositing through Mesa's software GL took about half of a web process's
  // CPU; WebKit's CPU compositing draws the same pages for a fraction of it. Overlays keep the
  // default: composited on the CPU, a transparent page's earlier frames showed through its
  // translucent parts. Each view has its own settings, a related one too: a policy changed on
  // settings that two views of one web process shared crashed that process.
  WebKitSettings* settings = webkit_settings_new();
  if (cpu_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view takes its context from the view it joins; naming one as well is refused.
  w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   w->content, "settings", settings, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                   "user-content-manager", w->content, "settings", settings, nullptr));
  webkit_web_view_set_background_color(w->view, &page_background);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_object_unref(settings);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_load_changed(*win, event);
                   }),
                   w.get());
  // A page whose web process died shows nothing and answers nothing; load it again so the
  // window comes back, and say why in the log.
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || win->destroyed) return;
                     std::fprintf(stderr, "The page of window %s lost its web process (%s); reloading it\n",
                                  win->label.c_str(),
                                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit exceeded" : "crashed");
                     webkit_web_view_reload(view);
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
                     // A frozen-capture overlay stays until its capture ends. Closing a window of
                     // the current scroll capture cancels that capture, which then closes its
                     // windows itself; every other window just closes.
                     if (self->label.starts_with("frozen-capture-")) return TRUE;
                     if (self->label.starts_with("scroll-capture-") &&
                         scroll_capture::scroll_capture_window_close_requested(self->shell->context, self->label))
                       return TRUE;
                     return FALSE;
                   }),
                   w.get());
  // Ctrl+Q in the main window quits as the tray's Quit does, asking when work would be lost.
  // Taken before the page sees the key: no view uses it.
  if (w->label == "main")
    g_signal_connect(w->gtk, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                       const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
                       if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q) return FALSE;
                       startup::request_application_quit(static_cast<Window*>(data)->shell->context);
                       return TRUE;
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
  auto answer_text = [js = static_cast<JSCContext*>(g_object_ref(js)),
                      reply = webkit_script_message_reply_ref(reply)](std::string text) mutable {
    // Any thread: the reply goes back on the main loop, exactly once.
    run_on_main([js, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!jsc_value_is_string(value)) {
    answer_text(json_compact(Json{{"err", "malformed IPC request"}}));
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto request = parse_page_request(raw);
  g_free(raw);
  if (!request) {
    answer_text(json_compact(Json{{"err", request.error().detail}}));
    return;
  }
  if (request->kind == "ready") {
    w.ready = true;
    w.role = request->role;
    hub.page_ready(hub_key(w.label));
    if (w.label == "main") startup::note_main_page_ready(context);
    answer_text(json_compact(Json{{"ok", nullptr}}));
    return;
  }
  // The status reads some views repeat every second are no sign of a user at work.
  if (!request->cmd.ends_with("_status")) startup::note_window_call(context);
  auto once = std::make_shared<decltype(answer_text)>(std::move(answer_text));
  const std::string key = hub_key(w.label);
  auto responder = std::make_shared<EnvelopeResponder>(
      EnvelopeResponder::AsText{}, request->call_id, [once](std::string text) { (*once)(std::move(text)); },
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
        EnvelopeResponder::AsText{}, nullptr,
        [request](std::string text) {
          run_on_main([request, text = std::move(text)] {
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

// Asks the user where to save a file the page is about to write, or which existing file or
// folder to use; answers the chosen path, or null when the dialog is dismissed. The page never
// names a destination the user did not pick.
void WindowShell::Impl::run_save_chooser(GtkWindow* parent, const Json& args, std::shared_ptr<commands::Resolver> resolver,
                                         Chooser kind) {
  const std::string title = args.value("title", "");
  // A folder choice: one existing folder, starting at `current` when it is one.
  const bool folder = kind == Chooser::kFolder;
  const GtkFileChooserAction action = folder                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : kind == Chooser::kOpenFile ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                                   : GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                             folder ? "_Select" : nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (kind == Chooser::kSave) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto current = args.find("current"); folder && current != args.end() && current->is_string() &&
                                           !current->get<std::string>().empty())
    gtk_file_chooser_set_current_folder(chooser, current->get<std::string>().c_str());
  if (auto name = args.find("defaultName"); kind == Chooser::kSave && name != args.end() && name->is_string()) {
    gtk_file_chooser_set_current_name(chooser, name->get<std::string>().c_str());
  }
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", "").c_str());
      for (const auto& ext : f["extensions"]) {
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* pending = new std::shared_ptr<commands::Resolver>(std::move(resolver));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* r = static_cast<std::shared_ptr<commands::Resolver>*>(data);
                     Json answer;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         answer = std::string(name);
                         g_free(name);
                       }
                     }
                     (*r)->resolve(answer);
                     delete r;
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- shell operations ------------------------------------------------------------

void WindowShell::Impl::run_operation(const std::string& label, const std::string& op, const Json& args,
                                      std::shared_ptr<commands::Resolver> resolver) {
  // Notifications talk to the session bus, which may take its time: never on the GTK thread.
  if (op.starts_with("notification.")) {
    context.runtime().spawn_blocking([this, label, op, args, resolver] {
      // A picked action reaches the page that asked for it as an event.
      auto on_action = [this, label](const std::string& id) {
        context.emit("notification-action", Json{{"id", id}}, label);
      };
      auto answer = run_notification_operation(*platform::system_notifications(), op, args, on_action);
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
    if (op == "dialog.save") return run_save_chooser(win, args, resolver, Chooser::kSave);
    // The open dialog picks a single folder, or a single existing file under the given filters.
    if (op == "dialog.open")
      return run_save_chooser(win, args, resolver, args.value("directory", false) ? Chooser::kFolder : Chooser::kOpenFile);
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

}  // namespace tessmark::shell
