// A command responder for tests that call the dispatcher directly: collects answers from any
// thread and lets the test wait for them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/commands.h"

namespace tessmark::testing {

struct WaitingResponder final : commands::Responder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> answers;
  void push(Json v) {
    std::lock_guard l(m);
    answers.push_back(std::move(v));
    cv.notify_all();
  }
  void ok(const Json& v) override { push({{"ok", v}}); }
  void ok_bytes(const std::string& b) override { push({{"bytes", b}}); }
  void err(const Json& e) override { push({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
  std::vector<Json> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    cv.wait_for(l, limit, [&] { return answers.size() >= n; });
    return answers;
  }
};

}  // namespace tessmark::testing
