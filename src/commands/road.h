// The road every command takes: the wrapper builds the command's task, an
// asynchronous task runs on the runtime's blocking pool (never on the main
// thread), takes its arguments in declaration order, does its work and answers
// exactly once. Argument failures answer with the shell's exact texts.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "commands/call.h"
#include "commands/decode.h"
#include "commands/dispatcher.h"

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

 private:
  // Null pointer: key absent (only when not required).
  std::expected<const Json*, Json> lookup(std::string_view key, bool required) const;
  template <class T>
  std::expected<T, Json> decode_value(std::string_view key, const Json& raw) const {
    auto v = decode_json<T>(raw);
    if (!v) return std::unexpected(Json(invalid_args_text(key, v.error())));
    return std::move(*v);
  }
  std::string invalid_args_text(std::string_view key, const std::string& cause) const;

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
