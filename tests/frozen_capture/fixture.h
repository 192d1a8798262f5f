// A frozen capture over the fake screen: two monitors of different sizes with a
// known pattern, a fake window shell, a hand-driven clock and the real commands.
#pragma once
#include <atomic>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "app/app_context.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "screen_capture/fake_desktop.h"

namespace tessmark::frozen_capture {

using namespace std::chrono_literals;

// Time stands still until a test calls advance, so limits of seconds or minutes are tested without
// waiting. Nothing takes a scheduled job back: a job whose capture has already ended still runs
// when due and has to find that out itself.
class ManualClock : public Clock {
 public:
  void schedule(Millis delay, std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    // The key is the absolute due time, so steps add up: a job scheduled at 0 for 30000 ms stays
    // after advance(29999) and runs after a further advance(1). Jobs due at the same time run in
    // the order they were scheduled.
    jobs_.emplace(now_ + delay, std::move(job));
  }
  // Runs every job due by now + `step`, outside the lock.
  void advance(Millis step) {
    // Due jobs are first moved out and run after the lock is released, because a job may call
    // schedule, which takes the same non-recursive mutex. A job scheduled by a running job waits
    // for the next advance, even with no delay.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      while (!jobs_.empty() && jobs_.begin()->first <= now_) {
        due.push_back(std::move(jobs_.begin()->second));
        jobs_.erase(jobs_.begin());
      }
    }
    for (auto& job : due) job();
  }
  // Commands schedule their limits from other threads, so tests poll this count before advancing;
  // a step made too early would pass before the limit exists.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  std::mutex mutex_;
  Millis now_{0};
  std::multimap<Millis, std::function<void()>> jobs_;
};

// Windows as labels with a visible flag; every operation is logged.
class FakeHost : public WindowHost {
 public:
  struct Win {
    bool visible = false, minimized = false, interactive = false, focused = false, on_top = false;
    SelectorWindowSpec spec;
  };
  // The methods take this lock themselves and it is not recursive, so a test that holds it must
  // read the fields directly and not call a method such as count_prefix.
  std::mutex mutex;
  std::map<std::string, Win> windows;
  std::vector<std::string> log;
  bool hides_take = true;  // false: a hide leaves the window visible
  // Atomic because is_composited reads it without the mutex.
  std::atomic<bool> composited{false};
  bool is_composited() override { return composited; }

  std::vector<std::string> window_labels() override {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    for (auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  bool has_window(const std::string& label) override {
    std::lock_guard l(mutex);
    return windows.contains(label);
  }
  Result<void> create_selector_window(const SelectorWindowSpec& spec) override {
    std::lock_guard l(mutex);
    // The subscript creates a missing window, invisible at first; for an existing label it
    // replaces the spec and keeps the flags.
    windows[spec.label].spec = spec;
    log.push_back("create " + spec.label);
    return {};
  }
  // Position and size are dropped here; tests check the geometry through the spec given at
  // creation.
  Result<void> show_passive(const std::string& label, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    return op("show_passive", label, [](Win& w) { w.visible = true; });
  }
  Result<void> make_interactive(const std::string& label) override {
    return op("interactive", label, [](Win& w) { w.interactive = true; });
  }
  Result<void> focus(const std::string& label) override {
    return op("focus", label, [](Win& w) { w.focused = true; });
  }
  void destroy(const std::string& label) override {
    std::lock_guard l(mutex);
    windows.erase(label);
    log.push_back("destroy " + label);
  }
  Result<bool> is_visible(const std::string& label) override {
    std::lock_guard l(mutex);
    // The check comes before the subscript, which would otherwise create the window that was asked
    // about.
    if (!windows.contains(label)) return fail(ErrorCode::kNotFound, "no window " + label);
    return windows[label].visible;
  }
  Result<bool> is_minimized(const std::string& label) override {
    std::lock_guard l(mutex);
    if (!windows.contains(label)) return fail(ErrorCode::kNotFound, "no window " + label);
    return windows[label].minimized;
  }
  Result<void> show(const std::string& label) override { return op("show", label, [](Win& w) { w.visible = true; }); }
  // With hides_take false the call still succeeds and leaves the window marked visible, so a
  // caller learns of it only by asking is_visible afterwards.
  Result<void> hide(const std::string& label) override {
    return op("hide", label, [this](Win& w) { w.visible = !hides_take; });
  }
  Result<void> set_always_on_top(const std::string& label, bool on_top) override {
    return op("on_top", label, [on_top](Win& w) { w.on_top = on_top; });
  }
  Result<void> minimize(const std::string& label) override {
    return op("minimize", label, [](Win& w) { w.minimized = true; });
  }
  Result<void> unminimize(const std::string& label) override {
    return op("unminimize", label, [](Win& w) { w.minimized = false; });
  }
  // One call serves both directions, but the log names them apart.
  Result<void> show_no_activate(const std::string& label, bool visible) override {
    return op(visible ? "show_no_activate" : "hide_no_activate", label,
              [this, visible](Win& w) { w.visible = visible || !hides_take; });
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::lock_guard l(mutex);
    std::size_t n = 0;
    for (auto& [label, w] : windows) n += label.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  // The attempt is logged before the label is looked up, so a call on an unknown window is in the
  // log too. `change` runs under the lock and must not call back into the host.
  Result<void> op(const std::string& name, const std::string& label, const std::function<void(Win&)>& change) {
    std::lock_guard l(mutex);
    log.push_back(name + " " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail(ErrorCode::kNotFound, "no window " + label);
    change(it->second);
    return {};
  }
};

// Collects one answer of a command from any thread.
struct Answer final : commands::Responder {
  // A promise takes a single value; a second answer to the same command would throw
  // std::future_error instead of passing unnoticed.
  std::promise<Json> promise;
  void ok(const Json& v) override { promise.set_value(Json{{"ok", v}}); }
  void ok_bytes(const std::string& b) override { promise.set_value(Json{{"bytes", Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()))}}); }
  void err(const Json& e) override { promise.set_value(Json{{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
};

// The left monitor is 64x48, the right one 40x32 beside it; every desktop pixel
// gets a colour from its position.
inline constexpr int kLeftW = 64, kLeftH = 48, kRightW = 40, kRightH = 32;
// Values wrap at 256, yet no two desktop pixels share a colour, since x * 3 and y * 5 do not
// repeat within 104 columns and 48 rows. A picture shifted by one pixel therefore shows. For
// example, (64, 0), the right monitor's corner, gives 192, 0, 64.
inline std::array<std::uint8_t, 3> pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x ^ y) & 0xFF)};
}
inline std::vector<platform::Display> two_monitors(double right_scale = 1.0) {
  return {{"x11:left", 0, 0, kLeftW, kLeftH, 1.0, "LEFT", true}, {"x11:right", kLeftW, 0, kRightW, kRightH, right_scale, "RIGHT", false}};
}

class FrozenCaptureTest : public ::testing::Test {
 protected:
  FrozenCaptureTest() {
    // The desktop is 104x48. The right monitor covers just the upper 32 of its rows, so the two
    // monitors differ in both width and height.
    screen = std::make_shared<testing::FakeDesktop>(two_monitors(), kLeftW + kRightW, kLeftH);
    for (int y = 0; y < kLeftH; ++y)
      for (int x = 0; x < kLeftW + kRightW; ++x) {
        auto p = pattern(x, y);
        screen->set_pixel(x, y, p[0], p[1], p[2]);
      }
    clock = std::make_shared<ManualClock>();
    host = std::make_shared<FakeHost>();
    // The subscript creates the main window, visible, so tests can see it hidden and brought back.
    host->windows["main"].visible = true;
    // The freeze runs inline: a press returns with its images stored (or its failure).
    manager = std::make_shared<FrozenCaptureManager>(screen, clock, [](std::function<void()> job) { job(); });
    manager->set_window_host(host);
    manager->apply_settings(FreezeSettings{true, "en_US", true, false});
    app.manage(manager);
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      std::lock_guard l(events_mutex);
      events.emplace_back(std::string(name), payload);
    });
    // An ASSERT cannot be used in a constructor, because it returns from the function, so a failed
    // registration is reported and the test goes on.
    EXPECT_TRUE(register_frozen_capture_commands(dispatcher).has_value());
  }

  // A test that failed half-way leaves no command waiting on the hand-driven clock.
  ~FrozenCaptureTest() override {
    // Releasing without an id ends whichever capture is held. The hour that follows exceeds the
    // longest limit the tests use, ten minutes, so the remaining jobs run while the manager and
    // the application still exist.
    frozen_capture_release(*manager, std::nullopt, Outcome::completed());
    clock->advance(std::chrono::hours(1));
  }

  // Starts a command; the future gives {"ok": ...}, {"bytes": ...} or {"err": ...}.
  std::future<Json> start(const std::string& command, Json args, const std::string& window = "main") {
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    commands::Call call;
    call.command = command;
    call.window = window;
    call.payload = std::move(args);
    call.resolver = std::make_shared<commands::Resolver>(answer);
    call.app = &app;
    commands::dispatch_call(dispatcher, std::move(call));
    return future;
  }
  // A missing answer becomes the string "no answer" after 10 s, so the comparison in the test
  // fails instead of hanging. Use start for a capture that waits for a selector, since this would
  // block the thread that has to act as the selector.
  Json call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    auto f = start(command, std::move(args), window);
    if (f.wait_for(10s) != std::future_status::ready) return Json("no answer");
    return f.get();
  }
  // Gives the capture id even when the freeze failed; the reason is then read with
  // await_frozen_capture_ready.
  std::string press() { return handle_screenshot_press(app, *manager, ScreenshotPress{}); }
  // Throws when the answer holds no "bytes", so an error answer fails the test at this point.
  static std::string bytes_of(const Json& answer) {
    const auto& b = answer.at("bytes").get_binary();
    return std::string(b.begin(), b.end());
  }
  // Waits until the capture command has opened both selectors.
  bool selectors_open(const std::string& id) {
    // Polls for about 2.5 s. The dash after the id keeps out windows of a longer id that starts
    // the same way. count_prefix has released the lock before it is taken again for the visible
    // flags.
    for (int i = 0; i < 500; ++i) {
      if (host->count_prefix("frozen-capture-" + id + "-") == 2) {
        std::lock_guard l(host->mutex);
        bool shown = true;
        for (auto& [label, w] : host->windows) shown = shown && (!label.starts_with("frozen-capture-") || w.visible);
        if (shown) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Both selector pages report ready, as the page does once it has drawn the image.
  void ready_both(const std::string& id) {
    // A failed ASSERT leaves this helper, not the test; index 0 is the left display and 1 the
    // right.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(call("frozen_capture_selector_ready", Json::object(), frozen_window_label(id, i)), Json({{"ok", nullptr}}));
  }

  app::AppContext app;
  commands::Dispatcher dispatcher;
  std::shared_ptr<testing::FakeDesktop> screen;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<FrozenCaptureManager> manager;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace tessmark::frozen_capture
