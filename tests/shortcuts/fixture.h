// The shortcut subsystem over fake hotkeys and a fake PrintScreen key, with
// its own settings in a private HOME, the events it emits, the actions it
// runs, and a clock the test sets.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/fake/fake_platform.h"
#include "settings/settings.h"
#include "settings/settings_env.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::shortcuts::test {

using namespace std::chrono_literals;
using settings::AppSettings;

// The text must parse: the value is taken without looking at the error.
inline ParsedShortcut shortcut(std::string_view text) { return parse_shortcut(text).value(); }

// Turns a command's asynchronous answer into a blocking one. A success is stored as {"ok": v} and
// a failure as {"err": e}, so a test can tell them apart in one Json value. Byte answers and
// channel messages are dropped, so a command that replies only with those ends in the timeout of
// wait().
struct Waiting final : commands::Responder {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> answer;
  void set(Json v) {
    std::lock_guard l(m);
    answer = std::move(v);
    cv.notify_all();
  }
  void ok(const Json& v) override { set({{"ok", v}}); }
  void ok_bytes(const std::string&) override {}
  void err(const Json& e) override { set({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
  // Blocks for at most 20 seconds. The predicate also covers an answer that came before the wait
  // began. On timeout the result is the plain string "no answer", which then fails the caller's
  // comparison instead of hanging the run.
  Json wait() {
    std::unique_lock l(m);
    cv.wait_for(l, 20s, [&] { return answer.has_value(); });
    return answer.value_or(Json("no answer"));
  }
};

class ShortcutFixture : public ::testing::Test {
 protected:
  // Saves the settings before manage_shortcuts runs, then replaces the registry's clock and adds
  // the event sink. It does not call reconcile(), so a test that presses bound keys calls that
  // first, after any store() of its own.
  void SetUp() override {
    settings::manage_settings(app);
    AppSettings s = settings_with_defaults();
    ASSERT_TRUE(app.state<settings::SettingsState>().store.save(s));
    ShortcutActions actions;
    actions.screenshot = [this](const ScreenshotRequest& r) {
      std::lock_guard l(mutex);
      screenshots.push_back(r);
      changed.notify_all();
    };
    actions.toggle_main_window = [this] { note("toggle_main_window"); };
    actions.toggle_clipboard_collection = [this] { note("toggle_clipboard_collection"); };
    actions.foreground_window = [] { return std::uint64_t{4242}; };
    // The factory hands out the fixture's own fake keyboard, so a test can inspect or block the
    // very object that the PrintScreen code uses.
    manage_shortcuts(app, hotkeys, [this]() -> Result<std::shared_ptr<platform::PrintScreenKeyboard>> { return keyboard; },
                     actions);
    registry = app.try_state<ShortcutRegistry>().get();
    print = app.try_state<print_screen::WindowsPrintScreenHotkey>().get();
    // A negative `now` stands for a clock that has no reading and becomes nullopt; zero and above
    // are passed on as milliseconds.
    registry->now_ms = [this]() -> std::optional<std::uint64_t> { return now.load() < 0 ? std::nullopt : std::optional<std::uint64_t>(now.load()); };
    print->timeouts.maintenance_period = 50ms;
    // Events may be emitted on background threads, so they are recorded under `mutex`. The name is
    // copied because the sink receives only a view of it.
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      std::lock_guard l(mutex);
      events.emplace_back(std::string(name), payload);
      changed.notify_all();
    });
    ASSERT_TRUE(register_shortcut_commands(dispatcher));
  }
  // The callbacks given to the app capture `this`, so the shortcuts and then the runtime are shut
  // down while the fixture's members still exist.
  void TearDown() override {
    shutdown_shortcuts(app);
    app.runtime().shutdown();
  }

  // Only what a test names is bound: screenshot Ctrl+Alt+S, text paste Ctrl+Shift+V, local outputs
  // on Ctrl+Alt+digit (as a settings file written before the Super defaults holds them).
  static AppSettings settings_with_defaults() {
    AppSettings s;
    s.screenshot_shortcut_enabled = true;
    s.screenshot_shortcut = "Ctrl+Alt+S";
    s.screenshot_annotate_shortcut_enabled = false;
    s.screenshot_merge_shortcut_enabled = false;
    s.scroll_capture_shortcut_enabled = false;
    s.toggle_window_shortcut_enabled = false;
    s.clipboard_collection_shortcut_enabled = false;
    s.text_paste_shortcut_enabled = true;
    s.text_paste_shortcut = "Ctrl+Shift+V";
    s.path_ref_shortcut_enabled = false;
    s.ocr_engine = "local";
    s.print_screen_auto_recovery_enabled = false;
    // The flag picks the profile: false for the local engine, true for the Ollama one. With
    // ocr_engine "local" only the first is bound, until a test switches the engine.
    s.local_screenshot_output_shortcuts = settings::screenshot_output_shortcut_profile_default(false);
    s.ollama_screenshot_output_shortcuts = settings::screenshot_output_shortcut_profile_default(true);
    return s;
  }

  AppSettings stored() { return app.state<settings::SettingsState>().store.load().value(); }
  // The assertion leaves only this helper, not the calling test, though the test is still marked
  // as failed.
  void store(const AppSettings& s) { ASSERT_TRUE(app.state<settings::SettingsState>().store.save(s)); }
  // Loads the settings afresh, so it picks up whatever store() wrote last. It takes operation_lock
  // itself and must not be called by a test that already holds it.
  TextResult reconcile() {
    std::lock_guard lock(registry->operation_lock);
    return reconcile_shortcut_registrations(*registry, stored(), false);
  }

  // Sends a command through the real dispatcher and blocks for its answer. The responder is shared
  // between the resolver and this frame, so it survives until both are done with it.
  Json call(const std::string& name, Json args = Json::object()) {
    auto w = std::make_shared<Waiting>();
    commands::Call c;
    c.command = name;
    c.payload = std::move(args);
    c.resolver = std::make_shared<commands::Resolver>(w);
    c.app = &app;
    commands::dispatch_call(dispatcher, std::move(c));
    return w->wait();
  }

  void note(std::string what) {
    std::lock_guard l(mutex);
    notes.push_back(std::move(what));
    changed.notify_all();
  }
  // Polls `pred` under the events' lock until it holds or `limit` passes.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard l(mutex);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<std::string> event_names() {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }
  std::size_t screenshot_count() {
    std::lock_guard l(mutex);
    return screenshots.size();
  }
  // Returns a copy made under the shared lock, so the caller can inspect it while the registry
  // changes.
  ShortcutPlan bindings() {
    std::shared_lock read(registry->bindings_lock);
    return registry->bindings;
  }
  // Enters the dispatch directly on the calling thread, past the fake hotkeys. `pressed` is the
  // edge: true for key down, false for key up.
  void press(std::string_view text, bool pressed) { handle_global_shortcut(app, shortcut(text), pressed); }

  // Declared before `app`, so it is set up first and destroyed last.
  settings::test::SettingsHome home;
  app::AppContext app;
  commands::Dispatcher dispatcher;
  std::shared_ptr<platform::fake::FakeHotkeys> hotkeys = std::make_shared<platform::fake::FakeHotkeys>();
  std::shared_ptr<platform::fake::FakePrintScreenKeyboard> keyboard =
      std::make_shared<platform::fake::FakePrintScreenKeyboard>();
  // Both pointers are null until SetUp and refer to state held by `app`.
  ShortcutRegistry* registry = nullptr;
  print_screen::WindowsPrintScreenHotkey* print = nullptr;
  // Milliseconds on the test's clock. Atomic because background work can read it through now_ms
  // while a test moves it.
  std::atomic<std::int64_t> now{1'000'000};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<ScreenshotRequest> screenshots;
  std::vector<std::string> notes;
};

}  // namespace tessmark::shortcuts::test
