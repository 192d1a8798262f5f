// A manifest server on loopback for the update check's tests: serves one answer, which the
// test changes between requests, and keeps the last request's path and headers.
#pragma once
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace tessmark::testing {

// The running build's version is 6.33.0.
inline std::string manifest(const std::string& version, const std::string& language = "en", int schema = 2,
                     const std::string& url = "https://example.org/download") {
  return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"language":")" + language +
         R"(","platforms":{"linux-x64":{"version":")" + version + R"(","url":")" + url +
         R"("}},"releases":[{"version":")" + version +
         R"(","date":"2026-12-01","dateLabel":"December 1","summary":"Faster","notes":[{"title":"OCR","text":"Quicker"}]}]})";
}

struct Answer {
  int status = 200;
  std::string body;
};

class ManifestServer {
 public:
  ManifestServer() {
    server_.Get(R"(/updates/(zh|en)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_ = req.headers;
      ++requests_;
      path_ = req.path;
      res.status = answer_.status;
      if (answer_.status == 302) res.set_header("Location", "/updates/other.json");
      res.set_content(answer_.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound already: connections queue until the loop runs; still, answer only once it does.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = last_.find(name);
    return it == last_.end() ? "" : it->second;
  }
  std::string path() {
    std::lock_guard lock(mutex_);
    return path_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Answer answer_;
  httplib::Headers last_;
  std::string path_;
  int requests_ = 0;
};

}  // namespace tessmark::testing
