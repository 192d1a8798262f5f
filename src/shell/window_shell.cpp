// GTK 3 + WebKitGTK 4.1 window shell: the way onto the main loop, building the windows of
// the configuration, the event loop and the test bridge's hold on the windows. Everything
// runs on the main thread except where marked; other threads reach it through run_on_main.
#include "shell/shell.h"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>

#include "frozen_capture/frozen_capture.h"
#include "paste_snippets/paste_snippets.h"
#include "platform/clipboard.h"
#include "screenshot_recording/screenshot_recording.h"
#include "shell/window_shell_internal.h"
#include "startup/startup.h"

namespace tessmark::shell {

// When the caller already owns the default main context, fn has finished by the time this returns.
// Otherwise it is queued at default priority and the call returns at once, so a caller that needs
// a value must go through call_on_main.
void run_on_main(std::function<void()> fn) {
  // The job may run after the caller's frame is gone, so it lives on the heap. The destroy notify
  // at the end deletes it, whether it ran inline or from the queue.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run only: a true value here would make GLib call the job again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Gives fn a completion callback and blocks until that is called, which may be long after fn
// returns. On the main thread fn runs inline, so there it must complete before returning: a
// completion that waits for the loop could not arrive while this wait holds the loop up.
Json call_on_main(std::function<void(std::function<void(Json)>)> fn) {
  // Shared, because the job and copies of its callback can outlive this frame after a timeout; a
  // late answer then lands in a promise that still exists and is dropped.
  auto promise = std::make_shared<std::promise<Json>>();
  auto future = promise->get_future();
  run_on_main([fn = std::move(fn), promise] {
    auto done = std::make_shared<bool>(false);
    fn([promise, done](Json value) {
      // The first answer wins. A second set_value on the same promise would throw.
      if (*done) return;
      *done = true;
      promise->set_value(std::move(value));
    });
  });
  // Giving up does not cancel the job. It can still run afterwards, so whatever fn captured must
  // stay valid beyond this call.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {{"err", "timed out"}};
  return future.get();
}

// Turns the envelope into a Result: {"ok": v} becomes v, and a missing window or a timeout becomes
// a kIo error with its text. fn runs on the main thread and gives its value directly, so calling
// this from the main thread does not stall. The shell is captured by address and must outlive the
// queued job.
Result<Json> with_window(WindowShell::Impl& shell, const std::string& label, std::function<Json(Window&)> fn) {
  Json answer = call_on_main([shell = &shell, label, fn = std::move(fn)](std::function<void(Json)> done) {
    Window* w = shell->find(label);
    if (!w) return done(Json{{"err", "window not found: " + label}});
    done(Json{{"ok", fn(*w)}});
  });
  // Tests for the key, not its value: an fn that returns null gives {"ok": null}, which is still a
  // success.
  if (answer.contains("ok")) return answer["ok"];
  return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
}

// ---- test control -------------------------------------------------------------------

BridgeControl WindowShell::Impl::bridge_control() {
  // The closures below keep the Impl's address, so the bridge holding them has to go before the
  // Impl does; ~WindowShell resets it explicitly. Those that touch windows go through
  // call_on_main, while choose_files and quit run on the caller's thread.
  BridgeControl control;
  control.choose_files = [this](const std::vector<std::string>& paths) {
    auto chosen = context.try_state<paste_snippets::ChosenFiles>();
    if (!chosen) return Json{{"err", "no chooser state"}};
    chosen->remember(paths, std::chrono::steady_clock::now());
    return Json{{"ok", nullptr}};
  };
  // WebKit runs the script as the body of an async function, so a value needs an explicit return:
  // "return 1 + 1" answers {"ok": 2}, while "1 + 1" alone answers {"ok": null}. A returned promise
  // is awaited first.
  control.eval = [this](const std::string& label, const std::string& script) {
    return call_on_main([this, label, script](std::function<void(Json)> done) {
      Window* w = find(label);
      if (!w) return done(Json{{"err", "no window " + label}});
      // The C callback cannot capture, so the completion travels as a raw pointer. The unique_ptr
      // at the top of the callback takes it back and frees it on both the error and the success
      // path.
      auto* cb = new std::function<void(Json)>(std::move(done));
      webkit_web_view_call_async_javascript_function(
          w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Json)>> fn(static_cast<std::function<void(Json)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A script that throws ends up here too, with the exception's text in the GError. The
            // message is copied into the answer before the error is freed.
            if (!value) {
              (*fn)(Json{{"err", error ? error->message : "script failed"}});
              if (error) g_error_free(error);
              return;
            }
            // undefined has no JSON form, so it is caught before the conversion. It answers null
            // under "ok", as does text that does not parse.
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
      // Carries both the completion and the target path to the callback, which owns the pair from
      // its first line.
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
            // Taken from the image itself, so it must be read before the surface is destroyed
            // below.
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
      // Checked on the main thread, in the same job that creates the window, so two requests for
      // one label cannot both pass.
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
      // An emit without an "event" key, or one that is not an object, sends nothing and "queued"
      // stays an empty list. Otherwise the event is aimed at the new label alone, with a null
      // payload if none was given.
      if (emit.is_object() && emit.contains("event")) {
        for (auto& key : hub.emit(emit["event"].get<std::string>(), emit.value("payload", Json()), label)) {
          queued.push_back(key);
        }
      }
      done(Json{{"ok", {{"queued", queued}}}});
    });
  };
  // Success here means only that the quit was requested, not that the application has ended.
  control.quit = [this] {
    startup::request_application_quit(context);
    return Json{{"ok", nullptr}};
  };
  control.windows = [this] {
    return call_on_main([this](std::function<void(Json)> done) {
      Json list = Json::array();
      for (const auto& [label, w] : windows) {
        // A destroyed window can still have its entry in the map, and its widget must not be
        // queried.
        if (w->destroyed) continue;
        // gtk_widget_get_visible returns a gboolean, which is an int; without the cast "visible"
        // would be written as 0 or 1 instead of false or true.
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


// ---- public ----------------------------------------------------------------------------

bool gpu_render_node_present() {
  // Probed once and kept for the life of the process. With the error code, a missing /dev/dri
  // yields an empty range and so false, not an exception. An entry such as renderD128 counts;
  // card0 does not.
  static const bool present = [] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
      if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
  }();
  return present;
}

// Without a GPU render node (a virtual machine, a virtual or remote display) WebKit paints
// through Mesa's software rasterizer, whose painting threads have crashed the page's web
// process; paint on the CPU there. The page windows then composite on the CPU too, where
// WebKit draws overlay scrollbars after all content, over drawers and dialogs: classic
// scrollbars are painted in their place. A choice already made in the environment stands.
static void prefer_cpu_painting_without_gpu() {
  if (gpu_render_node_present()) return;
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  ::setenv("GTK_OVERLAY_SCROLLING", "0", 0);
}

namespace {
// Main thread only: made by prepare_web_engine, taken by the next build.
WebKitWebContext* prepared_web_context = nullptr;
}  // namespace

// Calling this again before a build changes nothing. The context is still bare: build adds the
// memory extension and the URI scheme.
void prepare_web_engine() {
  if (!prepared_web_context) prepared_web_context = webkit_web_context_new();
}

bool init_display(int* argc, char*** argv) {
  // Has to come before GTK starts, so that the toolkit and the web processes, which inherit this
  // environment, see the variables.
  prefer_cpu_painting_without_gpu();
  if (!gtk_init_check(argc, argv)) return false;
  // Where the compositor lets no program watch the clipboard, our own windows' connection
  // still sees it while one of them has the focus.
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_WAYLAND_DISPLAY(display))
    platform::share_toolkit_display(gdk_wayland_display_get_wl_display(display));
  // The installed icon, from the theme, on every window; a build's windows keep the toolkit's.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tessmark")) gtk_window_set_default_icon_name("tessmark");
  return true;
}

// Writes to stderr first, so the text is not lost when no display can be opened. It may be called
// before init_display, hence its own attempt to start GTK, and it blocks in the dialog's loop
// until the user closes it.
void show_startup_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) return;
  // The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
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
  // The callbacks below keep this pointer. It stays good when impl is moved into the WindowShell
  // at the end, since only the owning pointer moves, not the object.
  Impl* raw = impl.get();
  raw->router.set_operation_runner([raw](const std::string& label, const std::string& op, const Json& args,
                                         std::shared_ptr<commands::Resolver> resolver) {
    raw->run_operation(label, op, args, std::move(resolver));
  });
  context.add_event_sink([raw](std::string_view name, const Json& payload, std::string_view target) {
    raw->hub.emit(name, payload, target);
  });

  // Emptying the global hands over its reference, so a second build would make a context of its
  // own.
  raw->web_context = prepared_web_context ? std::exchange(prepared_web_context, nullptr) : webkit_web_context_new();
  use_page_memory_extension(raw->web_context);
  // The scheme and the extension are set up before create_window, because views load pages and
  // start web processes from this context.
  webkit_web_context_register_uri_scheme(
      raw->web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->on_scheme_request(request); },
      raw, nullptr);
  // Marked secure so that pages of the scheme are not treated as insecure content, and
  // CORS-enabled so that cross-origin requests to it are possible.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(raw->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  raw->choose_page_background();
  for (const auto& def : config.windows) raw->create_window(def);
  if (auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>()) {
    frozen->set_window_host(make_selector_window_host(raw));
  }
  if (auto hud = context.try_state<screenshot_recording::HudWindowSlot>()) {
    std::lock_guard lock(hud->mutex);
    hud->host = make_hud_window_host(raw);
  }
  raw->lend_shell_control();
  // After the windows exist, so a test's first event already finds the page it waits for.
  if (auto switch_file = test_bridge_switch()) {
    // With the switch on, a bridge that cannot start fails the whole build.
    auto bridge = TestBridge::start(raw->router, raw->hub, context, raw->bridge_control(), *switch_file);
    if (!bridge) return std::unexpected(bridge.error());
    raw->bridge = std::move(*bridge);
  }

  // GLib delivers these from the main loop, not inside a signal handler, so calling into GTK is
  // allowed here. Quitting the loop lets run() return and the normal teardown follow.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

// Outside holders of the shell are cut off first, then the bridge and the background work are
// stopped, and only then are the windows detached from the hub, while the Impl these all use still
// exists.
WindowShell::~WindowShell() {
  // The lifecycle must not reach a shell that is gone.
  if (auto control = impl_->context.try_state<startup::ShellControl>()) *control = startup::ShellControl{};
  if (auto frozen = impl_->context.try_state<frozen_capture::FrozenCaptureManager>()) frozen->set_window_host(nullptr);
  if (auto hud = impl_->context.try_state<screenshot_recording::HudWindowSlot>()) {
    // The same mutex build holds when it fills the slot, so a thread that takes it sees either a
    // usable host or none.
    std::lock_guard lock(hud->mutex);
    hud->host.reset();
  }
  impl_->bridge.reset();
  impl_->stop_idle_memory_release();
  // Closed before the join, so that a listener waiting on the queue can end. The joinable test
  // covers a listener that was never started, where join would throw.
  if (impl_->reopen_queue) impl_->reopen_queue->close();
  if (impl_->reopen_listener.joinable()) impl_->reopen_listener.join();
  for (auto& [label, w] : impl_->windows) impl_->hub.detach(Impl::hub_key(label));
  if (impl_->window_css) g_object_unref(impl_->window_css);
}

int WindowShell::run() {
  if (impl_->options.setup) {
    auto* setup = new std::function<void()>(std::move(impl_->options.setup));
    // Queued, not called, so setup runs inside the running loop. High priority puts it ahead of
    // default-priority sources that are ready at the same time.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        setup, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // Blocks until gtk_main_quit; the result is 0 even when a signal ended the loop.
  gtk_main();
  return 0;
}

}  // namespace tessmark::shell
