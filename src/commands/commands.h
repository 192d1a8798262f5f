// Command dispatch: the table of command names, the dispatcher, the call a
// page or the harness makes, and the road that decodes arguments and answers.
#pragma once
#include <array>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/app_context.h"
#include "support/json.h"
#include "support/result.h"

// One call from a page (or the harness) to a named back-end command, and the
// resolver that answers it exactly once.
namespace tessmark::app {
class AppContext;
}

namespace tessmark::commands {

// Raw bytes of a body or an answer.
struct Bytes {
  std::string data;
};

// A JSON answer already written as text (exactly as json_compact writes it). Shared, so an
// answer kept between calls reaches the transport with no copy and no second serialisation.
struct JsonText {
  std::shared_ptr<const std::string> text;
};

// A command's successful answer: a JSON value, raw bytes, or JSON already written as text.
using Reply = std::variant<Json, Bytes, JsonText>;

// The transport behind a resolver: the shell's web view, the test bridge or the harness.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void ok(const Json& value) = 0;
  virtual void ok_bytes(const std::string& bytes) = 0;
  // The answer as compact JSON text. Transports that send text splice it in as it is; the
  // others read it back into a value.
  virtual void ok_json_text(const std::string& text);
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

namespace tessmark::commands {

// The single invoke handler: finds a command by its exact name in the fixed
// table and hands the whole call to its wrapper. A table name whose handler is
// not registered yet is treated exactly like an unknown name.
// How a command runs: on the caller's thread or as a task.
enum class Mode : std::uint8_t { kSync = 0, kAsync = 1 };

// Takes the call by value and answers it (now, or later from its task).
using Wrapper = std::function<void(Call&&)>;

class Dispatcher {
 public:
  Dispatcher();

  // Fails when `name` is not in the table or already has a wrapper.
  Result<void> register_wrapper(std::string_view name, Wrapper wrapper);

  // True when the call was handed to a wrapper. False: the call is released
  // unanswered and the caller answers "Command <name> not found".
  bool invoke(Call&& call) const;

  // Index of `name` in the table; allocation-free, lock-free.
  static std::optional<std::size_t> find(std::string_view name);
  static std::optional<Mode> mode_of(std::string_view name);
  bool is_registered(std::string_view name) const;

 private:
  std::vector<Wrapper> wrappers_;  // parallel to command_table()
};

// The text the shell answers for an unhandled call.
std::string command_not_found_text(std::string_view name);

// Hands the call to the dispatcher and answers "Command <name> not found" when
// nothing handles it; the one entry point of every transport.
void dispatch_call(const Dispatcher& dispatcher, Call&& call);

// Strict decoding of one JSON argument into a C++ type. Integers must be
// integers within range (no silent float truncation or wrap-around); other
// types go through their nlohmann from_json.
std::string json_type_name(const Json& value);

template <class T>
struct Decoder {
  static std::expected<T, std::string> decode(const Json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      auto close = what.find("] ");
      return std::unexpected(close == std::string::npos ? what : what.substr(close + 2));
    }
  }
};

template <>
struct Decoder<bool> {
  static std::expected<bool, std::string> decode(const Json& value) {
    if (!value.is_boolean()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a boolean");
    return value.get<bool>();
  }
};

template <>
struct Decoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string");
    return value.get<std::string>();
  }
};

template <>
struct Decoder<double> {
  static std::expected<double, std::string> decode(const Json& value) {
    if (!value.is_number()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a number");
    return value.get<double>();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Decoder<T> {
  static std::expected<T, std::string> decode(const Json& value) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, out of range");
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, out of range");
      return static_cast<T>(v);
    }
    return std::unexpected("invalid type: " + json_type_name(value) + ", expected an integer");
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = Decoder<T>::decode(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = Decoder<T>::decode(item);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <>
struct Decoder<Json> {
  static std::expected<Json, std::string> decode(const Json& value) { return value; }
};

template <class T>
std::expected<T, std::string> decode_json(const Json& value) {
  return Decoder<T>::decode(value);
}

}  // namespace tessmark::commands

// The road every command takes: the wrapper builds the command's task, an
// asynchronous task runs on the runtime's blocking pool (never on the main
// thread), takes its arguments in declaration order, does its work and answers
// exactly once. Argument failures answer with the shell's exact texts.
namespace tessmark::commands {

// What a command body gives back: its reply, or its error value (usually a JSON string).
using CommandResult = std::expected<Reply, Json>;

inline std::unexpected<Json> error_text(std::string text) { return std::unexpected(Json(std::move(text))); }

class Invocation {
 public:
  explicit Invocation(Call&& call) : call_(std::move(call)) {}

  const std::string& command() const { return call_.command; }
  const std::string& window() const { return call_.window; }
  app::AppContext& app() const { return *call_.app; }
  const Call& call() const { return call_; }
  Resolver& resolver() const { return *call_.resolver; }

  // A required argument under its camelCase key.
  template <class T>
  std::expected<T, Json> arg(std::string_view key) const {
    auto raw = lookup(key, /*required=*/true);
    if (!raw) return std::unexpected(raw.error());
    return decode_value<T>(key, **raw);
  }

  // An optional argument: an absent key or null gives nullopt.
  template <class T>
  std::expected<std::optional<T>, Json> optional_arg(std::string_view key) const {
    auto raw = lookup(key, /*required=*/false);
    if (!raw) return std::unexpected(raw.error());
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>();
    auto v = decode_value<T>(key, **raw);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }

  // A path argument: a string that holds no NUL character (the system would end the
  // path there and use another file). For commands whose own texts name no other
  // answer; the refusal is the shell's argument error.
  std::expected<std::string, Json> path_arg(std::string_view key) const;

  // The first key given twice directly inside the object of argument `key`: the
  // "duplicate field `name`" cause for the decoders that refuse it.
  std::optional<std::string> repeated_field(std::string_view key) const;

  // A managed state taken as an argument named `key`.
  template <class T>
  std::expected<std::shared_ptr<T>, Json> state(std::string_view key) const {
    auto s = call_.app ? call_.app->try_state<T>() : nullptr;
    if (!s) return std::unexpected(Json(state_missing_text(key)));
    return s;
  }

  // The raw request body; a JSON-payload call gives an empty body.
  const std::string& body() const;
  bool has_raw_body() const { return std::holds_alternative<Bytes>(call_.payload); }
  // A request header by lower-case name.
  std::optional<std::string> header(std::string_view name) const;
  // Sends a message on the call's channel argument `key`.
  void channel(std::string_view key, const Json& message) const { call_.resolver->channel(key, message); }

  std::string state_missing_text(std::string_view key) const;
  // The shell's text for an argument that does not decode: names the command and the key.
  std::string invalid_args_text(std::string_view key, const std::string& cause) const;

 private:
  // Null pointer: key absent (only when not required).
  std::expected<const Json*, Json> lookup(std::string_view key, bool required) const;
  template <class T>
  std::expected<T, Json> decode_value(std::string_view key, const Json& raw) const {
    auto v = decode_json<T>(raw);
    if (!v) return std::unexpected(Json(invalid_args_text(key, v.error())));
    return std::move(*v);
  }

  Call call_;
};

using Body = std::function<CommandResult(Invocation&)>;

struct CommandOptions {
  // Record-storage commands answer a task that died with "存储后台任务异常结束：<cause>".
  bool storage_task = false;
  // A synchronous command whose work waits on a lock that others may hold for seconds:
  // its wrapper hands the work to the blocking pool so the main thread never waits.
  bool off_main_thread = false;
};

// Registers the wrapper of `name` with the mode the command table gives it: a
// synchronous body runs on the calling (main) thread (unless `off_main_thread`); an
// asynchronous one runs as a task on the blocking pool while the wrapper returns at once.
Result<void> register_command(Dispatcher& dispatcher, std::string_view name, Body body, CommandOptions options = {});

// The answer for a task that ended by an exception.
std::string task_failure_text(std::string_view command, const CommandOptions& options, std::string_view cause);

}  // namespace tessmark::commands

// Takes one argument or state in a command body: binds `var` to the value, or
// returns the first failure from the body as is (the texts are already exact).
#define TRY_ARG(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

namespace tessmark::commands {

// Raw-body command helpers: the body as bytes and required request headers.
// A raw body unchanged, or a JSON array of integers 0..255 as bytes;
// anything else: "expected a raw binary IPC body".
std::expected<std::string, std::string> ipc_body_to_bytes(const Invocation& inv);

// "missing <name> header"; "invalid <name> header: <reason>" for a byte other
// than a tab or printable ASCII; the empty value is accepted.
std::expected<std::string, std::string> ipc_required_header(const Invocation& inv, std::string_view name);

// True when every byte is a tab or in 32..126.
bool is_visible_header_value(std::string_view value);

// Bounds the bytes of the requests that commands hold at once, for every transport
// (the harness's input, the window's pages, the test bridge). A request starts when
// it fits under the budget, or when nothing else runs (one oversized request then
// runs alone); later ones wait in arrival order until answers make room. Small
// requests have a reserve above the budget, so a status or cancel call does not
// wait for the large work it may be meant to end.
class RequestBudget {
 public:
  // A request holds about ten times its size while it runs (parsed copies, indexes).
  static constexpr std::size_t kDefaultBudgetBytes = 16u << 20;
  static constexpr std::size_t kSmallRequestBytes = 64u << 10;
  static constexpr std::size_t kSmallReserveBytes = 8u << 20;
  using Start = std::function<void()>;
  // Runs a start that had to wait; given the thread its transport dispatches on.
  using Post = std::function<void(Start)>;

  explicit RequestBudget(std::size_t budget_bytes = kDefaultBudgetBytes, Post post = nullptr)
      : budget_bytes_(budget_bytes), post_(std::move(post)) {}

  // Counts the request and starts it now when it fits (on this thread); otherwise it
  // waits and starts through `post` once room is made. Never blocks.
  void submit(std::size_t bytes, Start start);
  // Blocks until a request of `bytes` fits, then counts it: back pressure for a
  // transport that can stop reading (the harness's standard input).
  void acquire(std::size_t bytes);
  // The request's answer is out: its bytes no longer count.
  void release(std::size_t bytes);
  std::size_t in_flight_bytes() const;

 private:
  bool fits(std::size_t bytes) const;
  struct Waiting {
    std::size_t bytes;
    Start start;
  };
  const std::size_t budget_bytes_;
  const Post post_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t in_flight_ = 0;
  std::deque<Waiting> waiting_;
};

// Passes answers on to `inner` and gives the request's bytes back to the budget with
// its final answer (or when the call is dropped unanswered).
class BudgetedResponder final : public Responder {
 public:
  BudgetedResponder(std::shared_ptr<Responder> inner, std::shared_ptr<RequestBudget> budget, std::size_t bytes)
      : inner_(std::move(inner)), budget_(std::move(budget)), bytes_(bytes) {}
  ~BudgetedResponder() override { give_back(); }
  void ok(const Json& value) override;
  void ok_bytes(const std::string& bytes) override;
  void ok_json_text(const std::string& text) override;
  void err(const Json& error) override;
  void channel_message(std::string_view channel_key, const Json& message) override;

 private:
  void give_back();
  std::shared_ptr<Responder> inner_;
  std::shared_ptr<RequestBudget> budget_;
  std::size_t bytes_;
  std::once_flag given_back_;
};

}  // namespace tessmark::commands
