// What the window shell's files share: a window and its page, the shell's state,
// and the ways onto the main loop. Private to src/shell/.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app_config/app_config.h"
#include "frozen_capture/frozen_capture.h"
#include "screenshot_recording/screenshot_recording.h"
#include "shell/ipc.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/test_bridge.h"
#include "startup/startup.h"

namespace tessmark::shell {

inline constexpr const char* kScheme = "tessmark";
inline constexpr const char* kHandlerName = "tessmark";

// Runs `fn` on the main loop and waits for the value it hands to its callback.
Json call_on_main(std::function<void(std::function<void(Json)>)> fn);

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
  // The pending release of idle memory (idle_memory.cpp), 0 when none.
  guint idle_release_timer = 0;
  static constexpr unsigned kSettledAfterStartSeconds = 10;
  static constexpr unsigned kReleaseAfterHideSeconds = 15;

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
  enum class Chooser { kSave, kFolder, kOpenFile };
  void run_save_chooser(GtkWindow* parent, const Json& args, std::shared_ptr<commands::Resolver> resolver,
                        Chooser kind);
  void run_operation(const std::string& label, const std::string& op, const Json& args,
                     std::shared_ptr<commands::Resolver> resolver);
  void restore_main_window_if_ready();
  void restore_main_window();
  void lend_shell_control();
  void start_reopen_listener();
  void run_launch_action(startup::LaunchAction action);
  BridgeControl bridge_control();
  void watch_idle_memory(Window& main);
  void release_idle_memory_in(unsigned seconds);
  void stop_idle_memory_release();
};

// Loads the pages' web process module that gives its idle memory back (idle_memory.cpp).
// Before the context's first view: a web process reads the folder when it starts.
void use_page_memory_extension(WebKitWebContext* web_context);

// Any thread: runs `fn` on the main loop with the live window labelled `label`.
Result<Json> with_window(WindowShell::Impl& shell, const std::string& label, std::function<Json(Window&)> fn);

// Whether the machine has a GPU render node (/dev/dri/renderD*); looked up once.
bool gpu_render_node_present();

// The definition of a borderless, hidden overlay window (selectors, the recording HUD).
app_config::WindowDefinition overlay_definition(const std::string& label, const std::string& title, int width,
                                                int height);
// Keeps an overlay above other windows, off the pager, transparent where its page is.
void style_overlay(Window& w);

// The hosts the capture subsystems drive their windows through.
std::shared_ptr<frozen_capture::WindowHost> make_selector_window_host(WindowShell::Impl* shell);
std::shared_ptr<screenshot_recording::HudWindowHost> make_hud_window_host(WindowShell::Impl* shell);

}  // namespace tessmark::shell
