// In-process application for OCR service tests: the real dispatcher and
// command road over managed states the test controls, plus a small fake HTTP
// server on 127.0.0.1.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "support/json.h"

namespace tessmark::testing {

// Collects the answer and channel messages of one call.
class Recorder final : public commands::Responder {
 public:
  void ok(const Json& v) override { finish({{"ok", v}}); }
  void ok_bytes(const std::string& b) override { finish({{"ok_bytes", b}}); }
  void err(const Json& e) override { finish({{"err", e}}); }
  void channel_message(std::string_view key, const Json& message) override {
    std::lock_guard l(m_);
    messages_.push_back({{"channel", std::string(key)}, {"message", message}});
    cv_.notify_all();
  }
  // The answer, or null after `timeout`.
  Json wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return answer_.has_value(); });
    return answer_.value_or(Json());
  }
  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<Json> messages() {
    std::lock_guard l(m_);
    return messages_;
  }

 private:
  void finish(Json v) {
    std::lock_guard l(m_);
    answer_ = std::move(v);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Json> answer_;
  std::vector<Json> messages_;
};

class TestApp {
 public:
  app::AppContext context;
  commands::Dispatcher dispatcher;

  std::shared_ptr<Recorder> start(const std::string& name, std::variant<Json, commands::Bytes> payload,
                                  std::map<std::string, std::string> headers = {}) {
    auto rec = std::make_shared<Recorder>();
    commands::Call call;
    call.command = name;
    call.payload = std::move(payload);
    call.headers = std::move(headers);
    call.resolver = std::make_shared<commands::Resolver>(rec);
    call.app = &context;
    if (!dispatcher.invoke(std::move(call))) rec->err(Json("Command " + name + " not found"));
    return rec;
  }
  Json call(const std::string& name, std::variant<Json, commands::Bytes> payload,
            std::map<std::string, std::string> headers = {}) {
    return start(name, std::move(payload), std::move(headers))->wait();
  }
};

// An HTTP server on 127.0.0.1 with an ephemeral port; handlers see `stopping`
// so a handler that waits for ever ends when the test does.
class FakeServer {
 public:
  httplib::Server server;
  std::atomic<bool> stopping{false};
  int port = 0;

  FakeServer() {
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  }
  void listen() {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Sleeps until the test ends or `limit` passes.
  void idle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeServer() {
    stopping = true;
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace tessmark::testing
