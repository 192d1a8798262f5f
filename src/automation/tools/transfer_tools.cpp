// The device-transfer tools: text into the transfer editor and to the chosen devices as
// live text (send_text, fill_text), files to them (send_files, whose batch a background
// job sends one file after another), the devices and the batches' progress (list_devices,
// get_transfer, cancel_transfer). Their calls are idempotent per request id within one
// LAN session: the answers are kept in the automation state with the batches.
#include <algorithm>
#include <filesystem>
#include <list>
#include <thread>

#include "app/app_context.h"
#include "automation/server/server_state.h"
#include "automation/tools/tools_internal.h"
#include "lan_sync/lan_sync.h"
#include "startup/startup.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::automation {

namespace transfer_tools {
namespace {

using server::AutomationServerState;
using server::FileEntry;
using server::FileOperation;

ToolOutcome fail(std::string text) { return std::unexpected(ToolError(std::move(text))); }

constexpr const char* kStateUnavailable = "TRANSFER_STATE_UNAVAILABLE";
// Counted in bytes: 4 × 1024 × 1024 = 4,194,304. The refusal text in send_or_fill_text names the 4
// MiB, so the two must change together.
constexpr std::size_t kMaxTextBytes = 4'194'304;
// A full store refuses new requests and evicts nothing, since a dropped receipt would let a retry
// send the same thing twice.
constexpr std::size_t kMaxReceipts = 4096;
// The refusal in send_files spells this number out as "Four".
constexpr std::size_t kMaxActiveBatches = 4;

// ---- argument records: an object by key or an array in field order, nothing unknown

// How the reader names a JSON value it did not expect.
std::string unexpected_value(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  // Integers must be tested before is_number, which is true for them as well. So 3 reads as
  // integer `3` and 2.5 as floating point `2.5`.
  if (value.is_number_integer()) return "integer `" + value.dump() + "`";
  if (value.is_number()) return "floating point `" + value.dump() + "`";
  if (value.is_string()) return "string " + value.dump();
  if (value.is_array()) return "sequence";
  return "map";
}

std::unexpected<std::string> invalid_type(const Json& value, const std::string& expected) {
  return std::unexpected("invalid type: " + unexpected_value(value) + ", expected " + expected);
}

// One field gives "expected `requestId`", several give "expected one of `requestId`, `text`,
// `target`".
std::string expected_fields(const std::vector<std::string>& fields) {
  if (fields.empty()) return "there are no fields";
  std::string out = fields.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", `" : "`") + fields[i] + "`";
  return out;
}

// The values of a record's fields in declaration order (null where an optional one is
// absent), or the reader's message.
std::expected<std::vector<Json>, std::string> record_fields(const Json& value, const std::string& record,
                                                            const std::vector<std::string>& fields,
                                                            const std::vector<bool>& required) {
  // The slots start as JSON null, which is how an absent optional field reaches the readers.
  std::vector<Json> out(fields.size());
  if (value.is_array()) {
    // The array form has no way to leave a field out: TextArgs needs three elements, with null in
    // the last place when no target is meant.
    if (value.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + record + " with " +
                             std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = value[i];
    return out;
  }
  if (!value.is_object()) return invalid_type(value, "struct " + record);
  // Unknown keys are reported before missing ones, so a misspelt key is named as such.
  for (const auto& [key, item] : value.items()) {
    auto it = std::find(fields.begin(), fields.end(), key);
    if (it == fields.end()) return std::unexpected("unknown field `" + key + "`, " + expected_fields(fields));
    out[static_cast<std::size_t>(it - fields.begin())] = item;
  }
  // Only presence is checked here. A required field given as null gets through and is refused by
  // read_string as an unexpected null.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (required[i] && !value.contains(fields[i])) return std::unexpected("missing field `" + fields[i] + "`");
  return out;
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const Json& item : value) {
    auto text = read_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// No target (null), every connected device, or the listed ones (duplicates kept).
std::expected<std::optional<Target>, std::string> read_target(const Json& value) {
  if (value.is_null()) return std::optional<Target>();
  Json mode;
  Json rest = Json::object();
  if (value.is_object()) {
    // The object form is {"mode": "selected", "deviceIds": ["a"]} and the array form is
    // ["selected", ["a"]]. Both are reduced to the mode and an object of the remaining fields, so
    // the checks at the end serve the two alike.
    if (!value.contains("mode")) return std::unexpected(std::string("missing field `mode`"));
    mode = value["mode"];
    for (const auto& [key, item] : value.items())
      if (key != "mode") rest[key] = item;
  } else if (value.is_array() && !value.empty()) {
    mode = value[0];
  } else {
    return invalid_type(value, "internally tagged enum Target");
  }
  if (!mode.is_string()) return invalid_type(mode, "variant identifier");
  const std::string name = mode.get<std::string>();
  if (name != "all" && name != "selected")
    return std::unexpected("unknown variant `" + name + "`, expected `all` or `selected`");
  if (value.is_array()) {
    const std::size_t want = name == "all" ? 1 : 2;
    if (value.size() != want)
      return std::unexpected("invalid length " + std::to_string(value.size() - 1) + ", expected struct variant Target::" +
                             (name == "all" ? "All with 0 elements" : "Selected with 1 element"));
    if (name == "selected") rest["deviceIds"] = value[1];
  }
  if (name == "all") {
    if (!rest.empty()) return std::unexpected("unknown field `" + rest.begin().key() + "`, there are no fields");
    // A default Target stands for every connected device; default_transfer_target relies on this
    // too.
    return std::optional<Target>(Target{});
  }
  for (const auto& [key, item] : rest.items())
    if (key != "deviceIds") return std::unexpected("unknown field `" + key + "`, expected `deviceIds`");
  if (!rest.contains("deviceIds")) return std::unexpected(std::string("missing field `deviceIds`"));
  auto ids = read_strings(rest["deviceIds"]);
  if (!ids) return std::unexpected(ids.error());
  // An empty deviceIds list is accepted here. It stays a selection of nothing and is not widened
  // to all devices.
  return std::optional<Target>(Target{false, std::move(*ids)});
}

// An unset target means the agent named none and the default applies, which is not the same as
// asking for all devices.
struct TextArgs {
  std::string request_id, text;
  std::optional<Target> target;
};
struct FileArgs {
  std::string request_id;
  std::vector<std::string> paths;
  std::optional<Target> target;
};

std::expected<TextArgs, std::string> read_text_args(const Json& value) {
  auto fields = record_fields(value, "TextArgs", {"requestId", "text", "target"}, {true, true, false});
  if (!fields) return std::unexpected(fields.error());
  auto id = read_string((*fields)[0]);
  if (!id) return std::unexpected(id.error());
  auto text = read_string((*fields)[1]);
  if (!text) return std::unexpected(text.error());
  auto target = read_target((*fields)[2]);
  if (!target) return std::unexpected(target.error());
  return TextArgs{std::move(*id), std::move(*text), std::move(*target)};
}

std::expected<FileArgs, std::string> read_file_args(const Json& value) {
  auto fields = record_fields(value, "FileArgs", {"requestId", "paths", "target"}, {true, true, false});
  if (!fields) return std::unexpected(fields.error());
  auto id = read_string((*fields)[0]);
  if (!id) return std::unexpected(id.error());
  auto paths = read_strings((*fields)[1]);
  if (!paths) return std::unexpected(paths.error());
  auto target = read_target((*fields)[2]);
  if (!target) return std::unexpected(target.error());
  return FileArgs{std::move(*id), std::move(*paths), std::move(*target)};
}

std::expected<std::string, std::string> read_task_args(const Json& value) {
  auto fields = record_fields(value, "TaskArgs", {"requestId"}, {true});
  if (!fields) return std::unexpected(fields.error());
  return read_string((*fields)[0]);
}

ToolOutcome invalid_arguments(const std::string& message) { return fail("Invalid arguments: " + message); }

// ---- the session's receipts, batches and default recipients (under the state's lock)

std::shared_ptr<AutomationServerState> automation_state(app::AppContext& app) {
  return app.try_state<AutomationServerState>();
}

// Fresh (nothing), a replay (the stored answer) or the refusal.
std::expected<std::optional<Json>, std::string> check_transfer_request(AutomationServerState& state,
                                                                      const std::string& local_peer_id,
                                                                      const std::string& request_id,
                                                                      std::string_view fingerprint) {
  const bool well_formed = !request_id.empty() && request_id.size() <= 64 &&
                           std::all_of(request_id.begin(), request_id.end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                           });
  // The shape is judged before any state is touched, so a malformed id can neither clear nor add
  // receipts.
  if (!well_formed) return std::unexpected(std::string("SYNC_INVALID_DATA"));
  if (request_id.size() > 48) return std::unexpected(std::string("requestId must be at most 48 ASCII letters, digits or hyphens"));
  // Receipts and batches belong to one local peer id. When the id differs from the stored owner,
  // both maps are emptied, so an answer from an earlier connection is not replayed on this one. A
  // job already running keeps its own copy of its batch.
  if (state.receipt_owner != local_peer_id) {
    state.transfer_receipts.clear();
    state.file_operations.clear();
    state.receipt_owner = local_peer_id;
  }
  if (auto it = state.transfer_receipts.find(request_id); it != state.transfer_receipts.end()) {
    // The same id with other arguments is refused; answering with the stored result would claim a
    // transfer that did not happen.
    if (it->second.fingerprint != fingerprint)
      return std::unexpected(std::string("requestId was already used with different arguments"));
    return std::optional<Json>(it->second.result);
  }
  // Tested after the lookup, so retries of known requests are still answered when the store is
  // full and only new ids are refused.
  if (state.transfer_receipts.size() >= kMaxReceipts)
    return std::unexpected(std::string("Operation limit reached for this connection; reconnect devices before new operations"));
  return std::optional<Json>();
}

// While the local id is unknown, every listed peer counts as another one.
std::vector<std::string> other_peers(const LanStatusCopy& status) {
  std::vector<std::string> out;
  for (const std::string& id : status.peer_ids)
    if (!status.local_peer_id || id != *status.local_peer_id) out.push_back(id);
  return out;
}

Target default_transfer_target(const LanStatusCopy& status, const AutomationServerState& state) {
  const std::vector<std::string> others = other_peers(status);
  // With fewer than two other devices there is nothing to choose between, so an earlier selection
  // is ignored.
  if (others.size() < 2) return Target{};
  const auto& chosen = state.device_transfer_targets;
  if (chosen && status.local_peer_id && *status.local_peer_id == chosen->local_peer_id && !chosen->target.all) {
    // Devices that have left are dropped from the earlier choice: with A and B chosen and B and C
    // connected, the result is B. If none is left, the selection stays empty and does not fall
    // back to all, which would send to devices nobody picked.
    Target kept{false, {}};
    for (const std::string& id : chosen->target.device_ids)
      if (std::find(others.begin(), others.end(), id) != others.end()) kept.device_ids.push_back(id);
    return kept;
  }
  return Target{};
}

// The grants as they stand now, for a tool that checks again before it acts.
std::expected<AiAccess, ToolError> recheck_access(app::AppContext& app, std::string_view tool, bool from_assistant) {
  auto access = current_access(app);
  if (!access) return std::unexpected(ToolError(access.error()));
  if (!((access->ai_enabled || from_assistant) && tool_allowed(access->permissions, tool)))
    return std::unexpected(access_denied(kAccessDenied));
  return *access;
}

// ---- send_text, fill_text

ToolOutcome send_or_fill_text(const ToolCall& call) {
  auto args = read_text_args(call.arguments);
  if (!args) return invalid_arguments(args.error());
  // Trimming only serves the test for empty text; what is sent and shown keeps its white space.
  // The size is measured in bytes.
  if (trim_unicode_white_space(args->text).empty() || args->text.size() > kMaxTextBytes)
    return fail("Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor");
  const LanStatusCopy status = lan_sync_status_copy(call.app);
  auto state = automation_state(call.app);
  if (!state) return fail(kStateUnavailable);
  Target target;
  {
    std::lock_guard lock(state->mutex);
    // A target named by the agent wins over the one remembered for this connection.
    target = args->target ? *args->target : default_transfer_target(status, *state);
  }
  auto recipients = resolve_transfer_recipients(status, target);
  if (!recipients) return fail(recipients.error());

  // Held to the end, so text calls run one after another and the stored input comes from the
  // latest. The state lock is taken only for short stretches inside it, which leaves other tools
  // free while the text is submitted.
  std::lock_guard transfer(state->transfer_lock);
  // The grants again, now that the call waits on no other: they may have changed meanwhile.
  auto access = recheck_access(call.app, call.tool, call.from_assistant);
  if (!access) return std::unexpected(access.error());
  const bool realtime = access->realtime_text_enabled;
  std::uint64_t version = 0, stamp = 0;
  {
    std::lock_guard lock(state->mutex);
    auto checked = check_transfer_request(*state, recipients->local_peer_id, args->request_id, call.fingerprint);
    // Check, version, stamp and the first receipt happen under one lock, so a second call with
    // this id finds the receipt and cannot submit again.
    if (!checked) return fail(checked.error());
    if (*checked) return std::move(**checked);
    version = ++state->automation_version;
    stamp = lan_sync::lan_next_live_text_revision(state->last_live_text_revision);
    // What a retry receives should this call not reach its end.
    state->transfer_receipts[args->request_id] = {std::string(call.fingerprint),
                                                  Json{{"requestId", args->request_id}, {"status", "submitting"}}};
  }
  // send_text submits whatever the setting; fill_text does so only with realtime text on. With it
  // off, fill_text skips the connection and ends as "filled".
  const bool submit = call.tool == "send_text" || realtime;
  std::optional<std::string> error;
  std::optional<std::uint64_t> live_version;
  std::optional<std::int64_t> submitted_at;
  if (submit) {
    auto lan = call.app.try_state<lan_sync::LanSyncState>();
    auto sent = lan ? lan_sync::lan_live_text_submit(*lan, recipients->local_peer_id, args->text, recipients->device_ids, stamp)
                    : std::expected<std::uint64_t, std::string>(std::unexpected(std::string("SYNC_STATE_UNAVAILABLE")));
    if (sent) {
      live_version = *sent;
      submitted_at = unix_now_ms();
    } else {
      // A failed submission does not return here. The text still goes to the editor, and the
      // receipt records "failed", so a retry with the same id gets that answer and does not send
      // again.
      error = sent.error();
    }
  }
  LiveTextState input;
  input.version = version;
  input.local_peer_id = recipients->local_peer_id;
  input.targets = recipients->device_ids;
  input.target = target;
  input.text = args->text;
  input.submitted = submit && !error;
  input.submitted_at = submitted_at;
  input.live_version = live_version;
  input.error = error;
  const char* outcome = error ? "failed" : submit ? "submitted" : "filled";
  const char* message = !submit  ? "Text is in the editor and has not been sent"
                        : !error ? "Submitted to the connection; recipient read/delivery is not confirmed"
                                 : "Submission failed or is unconfirmed; check the receiving device before creating a new request";
  Json result{{"requestId", args->request_id},
              {"status", outcome},
              {"targets", recipients->device_ids},
              {"realtimeTextEnabled", realtime},
              {"error", error ? Json(*error) : Json()},
              {"message", message}};
  Json payload;
  {
    std::lock_guard lock(state->mutex);
    // The state was unlocked during the submission, and a request under another local peer id may
    // have emptied the receipts meanwhile. Writing now would put this result among the receipts of
    // a different connection.
    if (state->receipt_owner != recipients->local_peer_id)
      return fail("Connection changed while submitting; check the receiving device");
    payload = live_text_state_to_json(input);
    // The payload has to be built before this line, which moves the input away.
    state->pending_input = std::move(input);
    // The target becomes the default for later calls, even when the text was only filled in or
    // failed to go out. The revision is carried over unchanged, or is 0 when there was no choice
    // before.
    const std::uint64_t revision = state->device_transfer_targets ? state->device_transfer_targets->revision : 0;
    state->device_transfer_targets = server::DeviceTransferTargets{recipients->local_peer_id, target, revision};
    state->transfer_receipts[args->request_id] = {std::string(call.fingerprint), result};
  }
  // Sent after the state lock is released, so whoever handles the event can take that lock.
  call.app.emit("device-transfer-input", payload, "main");
  return result;
}

// ---- list_devices

ToolOutcome list_devices(const ToolCall& call) {
  if (!call.arguments.is_object() || !call.arguments.empty()) return fail("list_devices takes no arguments");
  const LanStatusCopy status = lan_sync_status_copy(call.app);
  auto access = recheck_access(call.app, call.tool, call.from_assistant);
  if (!access) return std::unexpected(access.error());
  // Without the automation state (no editor) nothing was ever chosen.
  Target target;
  if (auto state = automation_state(call.app)) {
    std::lock_guard lock(state->mutex);
    target = default_transfer_target(status, *state);
  }
  Json devices = Json::array();
  // Ids and names are parallel lists, matched by index. The local device is left out and reported
  // as localDeviceId.
  for (std::size_t i = 0; i < status.peer_ids.size(); ++i)
    if (!status.local_peer_id || status.peer_ids[i] != *status.local_peer_id)
      devices.push_back({{"id", status.peer_ids[i]}, {"name", status.peer_names[i]}});
  return Json{{"connection", status.state},
              {"localDeviceId", status.local_peer_id ? Json(*status.local_peer_id) : Json()},
              {"devices", std::move(devices)},
              {"defaultTarget", target_to_json(target)},
              {"realtimeTextEnabled", access->realtime_text_enabled}};
}

// ---- get_transfer, cancel_transfer

Json task_json(const lan_sync::LanFileTaskSnapshot& task) {
  Json receipts = Json::array();
  for (const auto& r : task.receipts)
    receipts.push_back({{"peerId", r.peer_id}, {"bytes", r.bytes}, {"complete", r.complete},
                        {"error", r.error ? Json(*r.error) : Json()}});
  return Json{{"phase", task.phase},
              {"name", task.name},
              {"size", task.size},
              {"preparedBytes", task.prepared_bytes},
              {"uploadedBytes", task.uploaded_bytes},
              {"uploadRequired", task.upload_required},
              {"receipts", std::move(receipts)},
              {"paused", task.paused},
              {"error", task.error ? Json(*task.error) : Json()}};
}

// Serves both tools: cancel_transfer first stops the batch and then reports it the way
// get_transfer does. It works on a copy of the batch, so the state lock is not held through the
// file checks and LAN calls; the copy points to the same flags and error table as the job's.
ToolOutcome transfer_status(const ToolCall& call) {
  auto request_id = read_task_args(call.arguments);
  if (!request_id) return invalid_arguments(request_id.error());
  auto state = automation_state(call.app);
  if (!state) return fail(kStateUnavailable);
  auto access = recheck_access(call.app, call.tool, call.from_assistant);
  if (!access) return std::unexpected(access.error());
  std::optional<FileOperation> batch;
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->file_operations.find(*request_id); it != state->file_operations.end()) batch = it->second;
  }
  if (!batch) return fail("Unknown file operation in this application session");
  // The files must still be ones the agent may use.
  for (const FileEntry& file : batch->files)
    if (auto usable = resolve_agent_file(call.app, *access, file.path); !usable) return std::unexpected(usable.error());
  const LanStatusCopy status = lan_sync_status_copy(call.app);
  // File tasks are looked up by the peer id the batch started with, so after a change of
  // connection the batch is refused and not looked up under the new id.
  if (!status.local_peer_id || *status.local_peer_id != batch->peer_id)
    return fail("Connection changed; the old operation cannot be resumed");
  auto lan = call.app.try_state<lan_sync::LanSyncState>();
  if (!lan) return fail("SYNC_STATE_UNAVAILABLE");
  if (call.tool == "cancel_transfer") {
    // The flag goes up before the files are cancelled, so the job does not move on to the next
    // file while this loop stops the current one.
    batch->cancel_flag->store(true);
    for (const FileEntry& file : batch->files) {
      auto task = lan_sync::lan_file_task_snapshot(*lan, batch->peer_id, file.id);
      if (!task) return fail(task.error());
      auto cancelled = lan_sync::lan_file_task_cancel(*lan, batch->peer_id, file.id);
      if (!cancelled) return fail(cancelled.error());
    }
  }
  Json files = Json::array();
  bool all_complete = true, trouble = false;
  for (const FileEntry& file : batch->files) {
    auto task = lan_sync::lan_file_task_snapshot(*lan, batch->peer_id, file.id);
    if (!task) return fail(task.error());
    std::optional<std::string> error;
    {
      // The job thread writes errors without the state lock, so the table has a mutex of its own.
      std::lock_guard lock(batch->file_errors->mutex);
      if (auto it = batch->file_errors->by_id.find(file.id); it != batch->file_errors->by_id.end()) error = it->second;
    }
    // A file whose turn has not come may have no task yet; it then counts as incomplete and shows
    // null progress.
    const bool complete = *task && (*task)->phase == "complete";
    all_complete = all_complete && complete;
    trouble = trouble || error || (*task && ((*task)->phase == "error" || (*task)->phase == "failed" || (*task)->error));
    files.push_back({{"id", file.id},
                     {"path", file.path},
                     {"progress", *task ? task_json(**task) : Json()},
                     {"error", error ? Json(*error) : Json()}});
  }
  // The order decides. Cancelling a batch whose files had all arrived still reports "complete".
  // One bad file out of three reports "failed" even while the others are under way, unless the
  // batch was cancelled.
  const char* outcome = all_complete            ? "complete"
                        : batch->cancel_flag->load() ? "cancelled"
                        : trouble                    ? "failed"
                                                     : "transferring";
  return Json{{"requestId", *request_id}, {"status", outcome}, {"files", std::move(files)}};
}

// ---- send_files and its job

// The send jobs under way; the quit and the state's end wait for them. A quit cancels
// the files under way, so no large file keeps it waiting.
struct SendJobs {
  struct Running {
    std::thread thread;
    // Tells join_all and start_send_job that the thread has done its work, so joining it takes
    // only a moment.
    std::shared_ptr<std::atomic<bool>> ended;
    // Held here so join_all can cancel files without looking the LAN state up in the app.
    std::shared_ptr<lan_sync::LanSyncState> lan;
    FileOperation batch;
  };
  std::mutex mutex;
  std::list<Running> running;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  // May run twice, from the quit hook and from the destructor; the second time the list is empty.
  // It blocks until each job has ended.
  void join_all() {
    // Raised before the lock is taken. A job starting at the same time is either already in the
    // list and taken below, or gets the lock later, sees the flag and does not start.
    closing->store(true);
    std::list<Running> taken;
    {
      std::lock_guard lock(mutex);
      // Waiting happens on the swapped-out list, so the mutex is free during the joins.
      taken.swap(running);
    }
    for (auto& r : taken) {
      if (r.ended->load()) continue;
      r.batch.cancel_flag->store(true);
      // Every unfinished batch is cancelled before the first join, so the batches wind down
      // together and not one after another. The result is ignored, as a file may have no task to
      // cancel.
      for (const FileEntry& file : r.batch.files) (void)lan_sync::lan_file_task_cancel(*r.lan, r.batch.peer_id, file.id);
    }
    for (auto& r : taken)
      if (r.thread.joinable()) r.thread.join();
  }
  ~SendJobs() { join_all(); }
};

struct SendJob {
  // A plain pointer, so the app must outlive the thread. The joins in SendJobs see to that.
  app::AppContext* app;
  std::shared_ptr<std::atomic<bool>> closing;  // the quit
  std::shared_ptr<lan_sync::LanSyncState> lan;
  FileOperation batch;
  std::vector<std::string> device_ids;
  bool from_assistant = false;
};

// One file's turn: the grants and the path rules as they stand now, checked under the
// tool-call lock so no call or setting change is half-way; the sending itself runs
// without any of these locks.
std::expected<std::string, std::string> file_turn(const SendJob& job, const FileEntry& file) {
  auto held = lock_tool_calls(*job.app);
  // A cancel (or the quit) that came while this turn waited for the lock stops it too.
  if (job.batch.cancel_flag->load() || job.closing->load()) return std::unexpected(std::string());
  auto access = current_access(*job.app);
  if (!access) return std::unexpected(access.error());
  if (!((access->ai_enabled || job.from_assistant) && tool_allowed(access->permissions, "send_files")))
    return std::unexpected(std::string(kAccessDenied));
  // The path is resolved again because grants, records or the file may have changed since
  // send_files accepted it, perhaps many files ago.
  auto path = resolve_agent_file(*job.app, *access, file.path);
  if (!path) return std::unexpected(path.error().text);
  if (auto sendable = lan_sync::lan_check_sendable_file(*path); !sendable) return std::unexpected(sendable.error());
  return utf8_lossy(*path);
}

// Sends the files strictly in order. A file that fails is noted under its id and the next one is
// tried; only a cancel or the quit ends the loop early.
void send_files_job(SendJob job) {
  for (const FileEntry& file : job.batch.files) {
    if (job.batch.cancel_flag->load() || job.closing->load() || tool_calls_cancelled(*job.app)) break;
    auto path = file_turn(job, file);
    if (!path && path.error().empty()) break;
    std::expected<void, std::string> outcome =
        path ? lan_sync::lan_run_file_task(*job.lan, job.batch.peer_id, *path, job.device_ids, file.id)
             : std::expected<void, std::string>(std::unexpected(path.error()));
    if (outcome) continue;
    std::lock_guard lock(job.batch.file_errors->mutex);
    job.batch.file_errors->by_id[file.id] = outcome.error();
  }
  // Set on both ways out of the loop. send_files counts batches without this mark as active, so a
  // batch that missed it would hold one of the four places for good.
  job.batch.done_flag->store(true);
}

// send_files calls this with the state lock held, so the order is state lock first, then this
// mutex. Code holding this mutex must not ask for the state lock.
void start_send_job(SendJobs& jobs_state, SendJob job) {
  SendJobs* jobs = &jobs_state;
  std::lock_guard lock(jobs->mutex);
  // Jobs that ended are joined as new ones start, so the list stays short.
  for (auto it = jobs->running.begin(); it != jobs->running.end();) {
    if (!it->ended->load()) {
      ++it;
      continue;
    }
    // Only threads that reported their end are joined, so a long transfer in another batch does
    // not hold up the caller.
    if (it->thread.joinable()) it->thread.join();
    it = jobs->running.erase(it);
  }
  if (jobs->closing->load()) {
    // No thread will run for this batch, so it is marked done here.
    job.batch.done_flag->store(true);
    return;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The LAN state and the batch are copied before the job is moved into the thread. The batch copy
  // points to the same cancel flag, which is how join_all reaches the running job.
  auto lan = job.lan;
  FileOperation batch = job.batch;
  std::thread thread([job = std::move(job), ended]() mutable {
    send_files_job(std::move(job));
    // Must stay the last step of the thread, because others take it as leave to join.
    ended->store(true);
  });
  jobs->running.push_back({std::move(thread), std::move(ended), std::move(lan), std::move(batch)});
}

// Checks everything first, then records the batch and returns "queued" at once; the sending goes
// on in a background job. One unusable path refuses the whole request before anything is stored.
ToolOutcome send_files(const ToolCall& call) {
  auto args = read_file_args(call.arguments);
  if (!args) return invalid_arguments(args.error());
  if (args->paths.empty() || args->paths.size() > 100) return fail("Choose 1 to 100 individual files");
  const LanStatusCopy status = lan_sync_status_copy(call.app);
  auto state = automation_state(call.app);
  auto jobs = call.app.try_state<SendJobs>();
  auto lan = call.app.try_state<lan_sync::LanSyncState>();
  if (!state || !jobs) return fail(kStateUnavailable);
  if (!lan) return fail("SYNC_STATE_UNAVAILABLE");
  Target target;
  {
    std::lock_guard lock(state->mutex);
    target = args->target ? *args->target : default_transfer_target(status, *state);
  }
  auto recipients = resolve_transfer_recipients(status, target);
  if (!recipients) return fail(recipients.error());
  auto access = recheck_access(call.app, call.tool, call.from_assistant);
  if (!access) return std::unexpected(access.error());
  std::vector<std::string> canonical;
  for (const std::string& path : args->paths) {
    auto resolved = resolve_agent_file(call.app, *access, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto sendable = lan_sync::lan_check_sendable_file(*resolved); !sendable) return fail(sendable.error());
    // Compared after resolving, so two spellings that lead to the same canonical path count as one
    // file listed twice.
    if (std::find(canonical.begin(), canonical.end(), *resolved) != canonical.end()) return fail("Duplicate file paths");
    canonical.push_back(std::move(*resolved));
  }

  // Held to the end, so the receipt, the batch and the job appear together. Two calls with the
  // same id cannot both start, and get_transfer does not find a half-made batch.
  std::lock_guard lock(state->mutex);
  auto checked = check_transfer_request(*state, recipients->local_peer_id, args->request_id, call.fingerprint);
  if (!checked) return fail(checked.error());
  if (*checked) {
    auto stored = state->file_operations.find(args->request_id);
    if (stored == state->file_operations.end()) return fail("Unknown file operation in this application session");
    // A replay repeats the paths in its answer, so each must still be open to the agent under the
    // present grants.
    for (const FileEntry& file : stored->second.files)
      if (auto usable = resolve_agent_file(call.app, *access, file.path); !usable) return std::unexpected(usable.error());
    // This is the stored "queued" answer, however far the batch has come; progress is read with
    // get_transfer.
    return std::move(**checked);
  }
  // A cancelled batch keeps its place until its job has left the loop and set the done mark.
  const auto active = std::count_if(state->file_operations.begin(), state->file_operations.end(),
                                    [](const auto& e) { return !e.second.done_flag->load(); });
  if (static_cast<std::size_t>(active) >= kMaxActiveBatches)
    return fail("Four file batches are already active; wait or cancel one");
  FileOperation batch;
  batch.peer_id = recipients->local_peer_id;
  Json files = Json::array();
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    // The index keeps ids apart within a batch: request r1 with two files gives ai-r1-0 and
    // ai-r1-1. With 48 characters of request id and index 99 the longest is 3 + 48 + 1 + 2 = 54
    // characters.
    FileEntry entry{"ai-" + args->request_id + "-" + std::to_string(i), canonical[i]};
    files.push_back({{"id", entry.id}, {"path", utf8_lossy(entry.path)}});
    batch.files.push_back(std::move(entry));
  }
  Json result{{"requestId", args->request_id},
              {"status", "queued"},
              {"targets", recipients->device_ids},
              {"files", std::move(files)}};
  state->transfer_receipts[args->request_id] = {std::string(call.fingerprint), result};
  // Stored before the job starts. The state and the job each hold a copy that points to the same
  // flags and error table.
  state->file_operations[args->request_id] = batch;
  start_send_job(*jobs, SendJob{&call.app, jobs->closing, lan, batch, recipients->device_ids, call.from_assistant});
  return result;
}

}  // namespace
}  // namespace transfer_tools

void register_transfer_tools(app::AppContext& app) {
  using namespace transfer_tools;
  auto jobs = std::make_shared<SendJobs>();
  app::manage_once(app, jobs);
  // The jobs end before the states they use go away.
  if (auto hooks = app.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    // The hook holds a weak pointer so that it does not keep the jobs alive. If they are already
    // gone, their destructor has done the joining.
    hooks->stop_services.emplace_back("the file sends of agents", [weak = std::weak_ptr(jobs)] {
      if (auto held = weak.lock()) held->join_all();
    });
  }
  const std::pair<const char*, ToolHandler> table[] = {
      {"send_text", send_or_fill_text}, {"fill_text", send_or_fill_text},   {"send_files", send_files},
      {"list_devices", list_devices},   {"get_transfer", transfer_status}, {"cancel_transfer", transfer_status},
  };
  // Two bodies appear under two names each and tell them apart by call.tool, so a renamed tool
  // must be changed there too.
  for (const auto& [name, body] : table) (void)register_tool(app, name, ToolEntry{body, {}});
}

}  // namespace tessmark::automation
