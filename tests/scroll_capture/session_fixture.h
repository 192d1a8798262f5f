// The scroll-capture commands on a real dispatcher and application context, with the
// fake screen; events are collected as the windows would receive them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "commands/commands.h"
#include "platform/fake/fake_platform.h"
#include "scroll_capture/scroll_capture.h"

namespace tessmark::scroll_capture {

// Turns the dispatcher's callback into a future a test can wait on. The reply is wrapped under
// "ok" or "err", so one comparison covers both the outcome and its content. A promise takes one
// value: a command answering twice would throw std::future_error.
struct Answer final : commands::Responder {
  std::promise<Json> promise;
  void ok(const Json& v) override { promise.set_value(Json{{"ok", v}}); }
  // The bytes are dropped; a test learns only that a binary reply came.
  void ok_bytes(const std::string&) override { promise.set_value(Json{{"ok", "bytes"}}); }
  void err(const Json& e) override { promise.set_value(Json{{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
};

class ScrollSessionTest : public ::testing::Test {
 protected:
  ScrollSessionTest() {
    screen = std::make_shared<platform::fake::FakeScreen>();
    screen->display_list = {{"x11:one", 0, 0, 640, 480, 1.0, "ONE", true}};
    manager = std::make_shared<ScrollCaptureManager>();
    manager->screen = screen;
    app.manage(manager);
    // The sink may run on the session loop's thread while the test reads, hence events_mutex.
    // Events of other names are ignored, so event_count() counts published state changes alone.
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      std::lock_guard l(events_mutex);
      if (name == "scroll-capture-state-changed") events.push_back(payload);
    });
    EXPECT_TRUE(register_scroll_capture_commands(dispatcher).has_value());
  }

  // Runs one command as the named window would. If nothing answers within 30 seconds it returns
  // the plain string "no answer", which makes the caller's check fail instead of hanging the run.
  Json call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    commands::Call c;
    c.command = command;
    c.window = window;
    c.payload = std::move(args);
    c.resolver = std::make_shared<commands::Resolver>(answer);
    c.app = &app;
    commands::dispatch_call(dispatcher, std::move(c));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Json("no answer");
    return future.get();
  }

  // A session as the start and a region confirmation leave it.
  void install(ScrollCapturePhase phase, std::uint64_t revision, std::uint32_t frames = 0) {
    std::lock_guard l(manager->mutex);
    manager->session.emplace();
    manager->session->capture_id = "scroll-1-1";
    manager->session->phase = phase;
    manager->session->revision = revision;
    manager->session->frame_count = frames;
  }
  // Returns a copy made under the lock, so a test can check several fields of one moment while the
  // loop goes on.
  ScrollCaptureSession session() {
    std::lock_guard l(manager->mutex);
    return *manager->session;
  }
  // Waits, with a generous limit, until the session satisfies `done`.
  bool wait_for(const std::function<bool(const ScrollCaptureSession&)>& done,
                std::chrono::seconds limit = std::chrono::seconds(240)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      {
        // The predicate runs with this mutex held, so it should look only at the session passed to
        // it. A missing session counts as not yet satisfied.
        std::lock_guard l(manager->mutex);
        if (manager->session && done(*manager->session)) return true;
      }
      // Sleeps with the lock released, so that the loop can make progress between polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::size_t event_count() {
    std::lock_guard l(events_mutex);
    return events.size();
  }

  app::AppContext app;
  commands::Dispatcher dispatcher;
  std::shared_ptr<platform::fake::FakeScreen> screen;
  std::shared_ptr<ScrollCaptureManager> manager;
  std::mutex events_mutex;
  std::vector<Json> events;
};

inline Json control(std::uint64_t revision, const char* id = "scroll-1-1") {
  return {{"captureId", id}, {"expectedRevision", revision}};
}

// Builds the whole reply, including the outer "err". Json equality is exact, so an error carrying
// an additional field must have it added to the expected value.
inline Json error_of(const char* kind, const char* message, bool recoverable) {
  return {{"err", {{"kind", kind}, {"message", message}, {"recoverable", recoverable}}}};
}

}  // namespace tessmark::scroll_capture
