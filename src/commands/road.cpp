/*
 * Carries a command from registration to its answer. The registered wrapper turns the call into an
 * Invocation, and the body reads its arguments through that and returns a reply or an error. The
 * table's mode and the options decide whether the body runs inside the wrapper or as a task on the
 * blocking pool. Both ways end in run_body, which sends the result to the resolver and turns an
 * exception into an error answer.
 */
#include "commands/commands.h"

#include <exception>

#include "support/panic.h"
#include "support/path_argument.h"

namespace tessmark::commands {
namespace {

void answer(Resolver& resolver, CommandResult&& result) {
  if (result) {
    resolver.resolve(*result);
  } else {
    resolver.reject(result.error());
  }
}

// Runs the body; an exception is a task that ended abnormally, answered with
// an error instead of leaving the page waiting for ever.
void run_body(const Body& body, Invocation& inv, const CommandOptions& options) {
  auto resolver = inv.call().resolver;
  try {
    answer(*resolver, body(inv));
  } catch (...) {
    // The panic hook sees it first (journal, standard error); the page gets the text.
    resolver->reject_text(task_failure_text(inv.command(), options, report_panic(std::current_exception())));
  }
}

}  // namespace

const std::string& Invocation::body() const {
  // Static, so that the reference returned for a call without a raw body stays valid.
  static const std::string kEmpty;
  if (const Bytes* b = std::get_if<Bytes>(&call_.payload)) return b->data;
  return kEmpty;
}

std::optional<std::string> Invocation::header(std::string_view name) const {
  auto it = call_.headers.find(std::string(name));
  if (it == call_.headers.end()) return std::nullopt;
  return it->second;
}

std::string Invocation::state_missing_text(std::string_view key) const {
  return "state not managed for field `" + std::string(key) + "` on command `" + call_.command +
         "`. You must call `.manage()` before using this command";
}

std::string Invocation::invalid_args_text(std::string_view key, const std::string& cause) const {
  return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + cause;
}

// Has three outcomes: an error, a null pointer for an absent optional key, or a pointer into the
// payload, valid only while this Invocation lives. An explicit JSON null is a found value, so the
// pointer is not null then.
std::expected<const Json*, Json> Invocation::lookup(std::string_view key, bool required) const {
  if (key.empty()) {
    return std::unexpected(Json("command " + call_.command + " has an argument with no name with a non-optional value"));
  }
  const Json* payload = std::get_if<Json>(&call_.payload);
  // A bytes payload is an error even for an optional argument.
  if (!payload) {
    return std::unexpected(Json("command " + call_.command + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  }
  // A JSON payload that is not an object counts as one without the key: optional arguments are
  // absent and required ones are reported missing.
  if (payload->is_object()) {
    auto it = payload->find(std::string(key));
    if (it != payload->end()) return &*it;
  }
  if (!required) return static_cast<const Json*>(nullptr);
  return std::unexpected(Json("command " + call_.command + " missing required key " + std::string(key)));
}

std::expected<std::string, Json> Invocation::path_arg(std::string_view key) const {
  auto path = arg<std::string>(key);
  if (!path) return path;
  // Uses the same wording as a decoding failure, so the page sees a refused path as an invalid
  // argument.
  if (auto refusal = path_argument_refusal(*path)) return std::unexpected(Json(invalid_args_text(key, *refusal)));
  return path;
}

std::optional<std::string> Invocation::repeated_field(std::string_view key) const {
  for (const RepeatedJsonKey& repeat : call_.repeated_keys) {
    // A path of one element limits this to keys directly inside the argument. With key "filter", a
    // repeat of "a" recorded at path ["filter"] gives "duplicate field `a`"; one at ["filter",
    // "range"] is passed over.
    if (repeat.path.size() == 1 && repeat.path[0] == key) return "duplicate field `" + repeat.key + "`";
  }
  return std::nullopt;
}

std::string task_failure_text(std::string_view command, const CommandOptions& options, std::string_view cause) {
  if (options.storage_task) return "存储后台任务异常结束：" + std::string(cause);
  return "command " + std::string(command) + " ended abnormally: " + std::string(cause);
}

Result<void> register_command(Dispatcher& dispatcher, std::string_view name, Body body, CommandOptions options) {
  // The mode is needed before the wrapper can be built, so an unknown name fails here already; a
  // second registration is refused by register_wrapper.
  auto mode = Dispatcher::mode_of(name);
  if (!mode) return fail(ErrorCode::kInvalidInput, "not a command name: " + std::string(name));
  if (*mode == Mode::kSync && !options.off_main_thread) {
    // The body finishes on the calling thread before the wrapper returns.
    return dispatcher.register_wrapper(name, [body = std::move(body), options](Call&& call) {
      Invocation inv(std::move(call));
      run_body(body, inv, options);
    });
  }
  // Calls of this command share one body object, and each task holds a reference that keeps it
  // alive. Calls may overlap on the pool, so state captured by the body must bear concurrent use.
  auto shared_body = std::make_shared<Body>(std::move(body));
  return dispatcher.register_wrapper(name, [shared_body, options](Call&& call) {
    // Read before the call is moved into the Invocation on the next line.
    app::AppContext* app = call.app;
    auto inv = std::make_shared<Invocation>(std::move(call));
    // Copying this task copies pointers and the options, not the payload; the Invocation lives
    // until the last copy is gone.
    auto task = [shared_body, options, inv] { run_body(*shared_body, *inv, options); };
    if (app) {
      app->runtime().spawn_blocking(std::move(task));
    } else {
      task();  // no application (unit tests of a bare dispatcher)
    }
  });
}

}  // namespace tessmark::commands
