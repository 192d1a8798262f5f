// A stand-in Ollama server on 127.0.0.1 for desktop tests: one model ("glm-ocr:latest"),
// listed, loaded and versioned, whose recognitions wait until the test releases them. The
// answer is one line, or a first piece sent at once and the rest after the release.
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessmark::testing {

class HeldOllama {
 public:
  // With a `first_piece`, each recognition streams it before it waits, then `answer`.
  explicit HeldOllama(std::string answer = "held answer", std::string first_piece = "")
      : answer_(std::move(answer)), first_piece_(std::move(first_piece)) {
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"glm-ocr:latest","details":{"family":"glm4v"}}]})", "application/json");
    });
    server_.Get("/api/ps", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"glm-ocr:latest"}]})", "application/json");
    });
    server_.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"0.0.0-test"})", "application/json");
    });
    // A page under test may release the answers itself.
    server_.Get("/release", [this](const httplib::Request&, httplib::Response& res) {
      release();
      res.set_content("released", "text/plain");
    });
    server_.Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++started_;
      }
      if (first_piece_.empty()) {
        hold();
        res.set_content(line(answer_, true), "application/x-ndjson");
        return;
      }
      res.set_chunked_content_provider("application/x-ndjson", [this](std::size_t, httplib::DataSink& sink) {
        const std::string first = line(first_piece_, false);
        sink.write(first.data(), first.size());
        hold();
        const std::string rest = line(answer_, true);
        sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldOllama() {
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string line(const std::string& text, bool done) {
    std::string escaped;
    for (char c : text) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return "{\"response\":\"" + escaped + "\",\"done\":" + (done ? "true" : "false") + "}\n";
  }
  void hold() {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, std::chrono::seconds(120), [this] { return open_; });
  }

  std::string answer_, first_piece_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  int started_ = 0;
};

}  // namespace tessmark::testing
