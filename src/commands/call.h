// One call from a page (or the harness) to a named back-end command, and the
// resolver that answers it exactly once.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"

namespace tessmark::app {
class AppContext;
}

namespace tessmark::commands {

// Raw bytes of a body or an answer.
struct Bytes {
  std::string data;
};

// A command's successful answer: a JSON value or raw bytes.
using Reply = std::variant<Json, Bytes>;

// The transport behind a resolver: the shell's web view, the test bridge or the harness.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void ok(const Json& value) = 0;
  virtual void ok_bytes(const std::string& bytes) = 0;
  virtual void err(const Json& error) = 0;
  // A message on one of the call's channels (streaming commands), keyed by argument name.
  virtual void channel_message(std::string_view channel_key, const Json& message) = 0;
};

// Answers the call once; later answers are dropped, so a late duplicate can
// never reach the page twice.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}
  void resolve(const Reply& reply);
  void reject(const Json& error);
  void reject_text(std::string_view text) { reject(Json(std::string(text))); }
  void channel(std::string_view key, const Json& message);
  bool answered() const { return answered_.load(); }

 private:
  bool claim() { return !answered_.exchange(true); }
  std::shared_ptr<Responder> responder_;
  std::atomic<bool> answered_{false};
};

// A call as the dispatcher receives it. The shell (never the page) stamps `window`.
struct Call {
  std::string command;
  std::string window = "main";
  // JSON object of camelCase arguments, or a raw body.
  std::variant<Json, Bytes> payload = Json::object();
  std::map<std::string, std::string> headers;  // names lower-cased
  // Keys the request gave twice inside the arguments (paths relative to them): the
  // payload keeps the last value, and the decoders that refuse repeats look here.
  std::vector<RepeatedJsonKey> repeated_keys;
  std::shared_ptr<Resolver> resolver;
  app::AppContext* app = nullptr;
};

}  // namespace tessmark::commands
