// The tool executor: the access check, the workspace road (request ids replayed from this
// session's receipts or the stored operation row, the AI write context the body runs in,
// the result's scope filter, the events) and the routing of the other tools; plus the
// audit row of every tools/call.
#include "ai_history/ai_history.h"
#include "app/app_context.h"
#include "automation/tools/tools_internal.h"
#include "clipboard_collection/clipboard_collection.h"
#include "lan_sync/lan_sync.h"
#include "records/record_ai.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::automation {

namespace {

// The records a call may change: per kind the agent's record filter, kinds whose grant is
// off left out (closed); the store re-reads it at each write transaction.
ai_history::AiWriteScope write_scope(const AiAccess& access) {
  // Each granted kind is paired with the SQL filter for its records and the values that filter
  // binds. With images and references granted and paste off, the scope holds two entries, kOcr and
  // kPathRef.
  const records::AiRecordScope filter = ai_record_scope(access);
  const Permissions& p = access.permissions;
  ai_history::AiWriteScope scope;
  for (const auto& [kind, granted] : {std::pair{storage::RecordKind::kOcr, p.images},
                                      std::pair{storage::RecordKind::kPaste, p.paste},
                                      std::pair{storage::RecordKind::kPathRef, p.references}}) {
    if (!granted) continue;
    storage::SqlValues values;
    std::string sql = records::automation_record_filter_sql(kind, filter, values);
    // The filter text and its bound values come from the same call and must stay together, since
    // the values fill the placeholders of that very text.
    scope.kinds.push_back({kind, std::move(sql), {values.begin(), values.end()}});
  }
  return scope;
}

// The state is put in place by manage_automation, which has to run before anything here asks for
// it.
ToolExecutorState& executor(app::AppContext& app) { return app.state<ToolExecutorState>(); }

// Hands out a copy, so the handler runs after the registry lock is released. Handlers may call
// current_access, which takes the same non-recursive mutex and would deadlock if the lock were
// still held. An entry without a body counts as not registered.
std::optional<ToolEntry> find_entry(ToolExecutorState& state, std::string_view name) {
  std::lock_guard lock(state.registry_mutex);
  auto it = state.handlers.find(name);
  if (it == state.handlers.end() || !it->second.run) return std::nullopt;
  return it->second;
}

std::string not_available(std::string_view name) {
  return "TOOL_NOT_AVAILABLE: " + std::string(name) + " is not available in this version of Tessmark";
}

// A call from the assistant gets past the general AI switch only; the permission for the named
// tool is required either way.
bool access_passes(const AiAccess& access, std::string_view name, bool from_assistant) {
  return (access.ai_enabled || from_assistant) && tool_allowed(access.permissions, name);
}

// Checks only calls that name a kind; arguments without one pass here. A value outside the three
// known kinds, a number for instance, is an argument error that quotes the value, while a known
// kind whose grant is off is an access refusal.
std::expected<void, ToolError> check_kind_permission(const AiAccess& access, const Json& arguments) {
  if (!arguments.is_object() || !arguments.contains("kind")) return {};
  const Json& kind = arguments["kind"];
  const Permissions& p = access.permissions;
  bool granted = false;
  if (kind == "ocr") granted = p.images;
  else if (kind == "paste") granted = p.paste;
  else if (kind == "path_ref") granted = p.references;
  else
    return std::unexpected("Invalid arguments: unknown variant " + kind.dump() +
                           ", expected one of `ocr`, `paste`, `path_ref`");
  if (!granted) return std::unexpected(access_denied("AI permission denied for this record's workspace"));
  return {};
}

bool is_request_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Lengths are refused in two steps: an id of 50 letters passes the first test and gets the message
// about 48 characters, one of 70 gets SYNC_INVALID_DATA. Only ASCII passes the character test, so
// bytes and characters count the same.
std::expected<std::string, std::string> read_request_id(const Json& arguments) {
  if (!arguments.is_object() || !arguments.contains("requestId") || !arguments["requestId"].is_string())
    return std::unexpected(std::string("requestId is required"));
  const std::string& id = arguments["requestId"].get_ref<const std::string&>();
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), is_request_id_char))
    return std::unexpected(std::string("SYNC_INVALID_DATA"));
  if (id.size() > 48) return std::unexpected(std::string("requestId must be at most 48 characters"));
  return id;
}

void emit_main(app::AppContext& app, const char* event) { app.emit(event, Json(), "main"); }

// The record kind a record-adding tool creates, or none.
const char* added_kind(std::string_view tool) {
  if (tool == "add_image") return "ocr";
  if (tool == "add_paste_text" || tool == "add_paste_image") return "paste";
  if (tool == "add_file_reference") return "path_ref";
  return nullptr;
}

// Runs on fresh and replayed answers alike. Receipts hold the answer as it was before filtering,
// so a replay is cut down by the access read for the current call and not by the one in force when
// the work was done.
ToolOutcome filter_answer(const ToolEntry& entry, const ToolCall& call, Json answer) {
  if (!entry.filter) return answer;
  return entry.filter(call, std::move(answer));
}

// The session's receipts keep the newest answers; the oldest goes when the cache is full,
// so a long session never runs out of request ids (its replay falls back to the stored row).
void remember_answer(ToolExecutorState& state, const std::string& request_id, std::string fingerprint, Json answer) {
  std::lock_guard lock(state.cache_mutex);
  auto [it, inserted] = state.request_cache.insert_or_assign(
      request_id, ToolExecutorState::CachedAnswer{std::move(fingerprint), std::move(answer)});
  // An id already in the map keeps its place in the queue. Queuing it twice would let the older
  // entry evict an answer that is still wanted, and map and queue would no longer match one to
  // one.
  if (!inserted) return;
  state.request_order.push_back(request_id);
  while (state.request_order.size() > kRequestCacheCapacity) {
    state.request_cache.erase(state.request_order.front());
    state.request_order.pop_front();
  }
}

// Access is read again here, then come the checks that need no storage. A changing call looks in
// the session's receipts first and in the stored operation row second, and the body runs only when
// neither has an answer.
ToolOutcome run_workspace_tool(app::AppContext& app, ToolExecutorState& state, std::string_view name,
                               const Json& arguments, const std::string& fingerprint, bool from_assistant) {
  auto access = current_access(app);
  if (!access) return std::unexpected(access.error());
  if (!access_passes(*access, name, from_assistant)) return std::unexpected(access_denied(kAccessDenied));
  if (auto kind = check_kind_permission(*access, arguments); !kind) return std::unexpected(kind.error());
  const auto entry = find_entry(state, name);
  if (!entry) return std::unexpected(not_available(name));

  // Reading tools need no request id and leave no receipt or operation row. Their answer goes back
  // as the body made it, without the entry's filter.
  if (is_read_only_workspace_tool(name)) {
    const ToolCall call{app, *access, name, arguments, fingerprint};
    return entry->run(call);
  }

  auto request_id = read_request_id(arguments);
  if (!request_id) return std::unexpected(request_id.error());
  {
    // The lock is held until the filter has returned, so a filter must not start another changing
    // workspace call: that would lock the same mutex again.
    std::lock_guard lock(state.cache_mutex);
    if (auto it = state.request_cache.find(*request_id); it != state.request_cache.end()) {
      // The fingerprint is built from the tool name and the arguments. Reusing an id for another
      // tool or other arguments is refused, because replaying the old answer would tell the agent
      // that work was done which was not.
      if (it->second.fingerprint != fingerprint)
        return std::unexpected(std::string("requestId was already used with different arguments"));
      const Json answer = it->second.answer;
      const ToolCall call{app, *access, name, arguments, fingerprint, true};
      return filter_answer(*entry, call, answer);
    }
  }

  // A task id or name that is missing or not a string falls back to the request id and the tool
  // name, so a lone call forms a task of its own. An empty taskId given as a string gets no
  // fallback and is refused below.
  const Json* task_id = arguments.contains("taskId") && arguments["taskId"].is_string() ? &arguments["taskId"] : nullptr;
  const Json* task_name =
      arguments.contains("taskName") && arguments["taskName"].is_string() ? &arguments["taskName"] : nullptr;
  records::AiOperationStart start{*request_id, task_id ? task_id->get<std::string>() : *request_id,
                                  task_name ? task_name->get<std::string>() : std::string(name), std::string(name),
                                  fingerprint, unix_now_ms()};
  if (start.task_id.empty() || start.task_id.size() > 128 || start.task_name.size() > 256)
    return std::unexpected(std::string("Invalid taskId or taskName"));

  auto store = app.try_state<storage::StorageState>();
  if (!store) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  auto begun = records::ai_operation_begin(*store, start);
  if (!begun) return std::unexpected(begun.error().display());
  // An answer from the store means this request was already carried out, so the body must not run
  // again. The true flag marks the call as a replay for the filter.
  if (*begun) {
    const ToolCall call{app, *access, name, arguments, fingerprint, true};
    return filter_answer(*entry, call, std::move(**begun));
  }

  // The task fields describe the operation and not the tool's input, so the body does not see
  // them. The fingerprint was taken from the full arguments, so repeating a request id with a new
  // taskName is still refused as different.
  Json body_arguments = arguments;
  body_arguments.erase("taskId");
  body_arguments.erase("taskName");
  ToolOutcome outcome;
  {
    // The write context has to live as long as the body runs, since the body's writes are tied to
    // this request id and scope. The block ends it before the operation row is finished.
    auto scope = ai_history::enter_ai_write_context(*request_id, write_scope(*access));
    const ToolCall call{app, *access, name, body_arguments, fingerprint};
    try {
      outcome = entry->run(call);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("tool failed: ") + e.what());
    }
  }
  const std::expected<Json, std::string> stored =
      outcome ? std::expected<Json, std::string>(*outcome) : std::unexpected(outcome.error().text);
  if (auto finished = records::ai_operation_finish(*store, *request_id, stored, unix_now_ms()); !finished)
    return std::unexpected(finished.error().display());
  // A failure is written to the operation row above but gets no session receipt, no sync mark and
  // no workspace event.
  if (!outcome) return outcome;
  remember_answer(state, *request_id, fingerprint, *outcome);
  // Peers pick the change up like any other record change.
  if (auto lan = app.try_state<lan_sync::LanSyncState>()) lan->local_changes_pending.store(true);
  emit_main(app, "ai-workspace-changed");
  // New records land in their history lists as if collected in the background.
  if (const char* kind = added_kind(name)) clipboard_collection::emit_background_content_added(app, kind);
  const ToolCall call{app, *access, name, arguments, fingerprint};
  return filter_answer(*entry, call, std::move(*outcome));
}

}  // namespace

// Registering a name again replaces its earlier handler; a name without a catalogue descriptor is
// refused.
std::expected<void, std::string> register_tool(app::AppContext& app, std::string_view name, ToolEntry entry) {
  if (!find_tool_descriptor(name)) return std::unexpected("no catalogue tool named " + std::string(name));
  ToolExecutorState& state = executor(app);
  std::lock_guard lock(state.registry_mutex);
  state.handlers.insert_or_assign(std::string(name), std::move(entry));
  return {};
}

// The caller holds the lock for as long as it keeps the returned object. execute_automation_tool
// does not take it, so callers that need calls one at a time must hold it around the call.
std::unique_lock<std::mutex> lock_tool_calls(app::AppContext& app) {
  return std::unique_lock<std::mutex>(executor(app).call_mutex);
}

// Only sets a flag. New calls are refused at the start of execute_automation_tool, and a running
// file job sees the flag before its next file.
void cancel_tool_calls(app::AppContext& app) {
  if (auto state = app.try_state<ToolExecutorState>()) state->cancelled.store(true);
}

bool tool_calls_cancelled(app::AppContext& app) {
  auto state = app.try_state<ToolExecutorState>();
  return state && state->cancelled.load();
}

void set_access_source(app::AppContext& app, AccessSource source) {
  ToolExecutorState& state = executor(app);
  std::lock_guard lock(state.registry_mutex);
  state.access_source = std::move(source);
}

// The source is copied and called outside the lock, so it may take its time or use the registry
// itself. Without a source there is no access to judge by, and the call ends in an error.
std::expected<AiAccess, std::string> current_access(app::AppContext& app) {
  ToolExecutorState& state = executor(app);
  AccessSource source;
  {
    std::lock_guard lock(state.registry_mutex);
    source = state.access_source;
  }
  if (!source) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  return source();
}

ToolOutcome execute_automation_tool(app::AppContext& app, std::string_view name, Json arguments, bool from_assistant) {
  ToolExecutorState& state = executor(app);
  if (state.cancelled.load()) return std::unexpected(std::string(kToolCallsCancelled));
  auto access = current_access(app);
  if (!access) return std::unexpected(access.error());
  if (!access_passes(*access, name, from_assistant)) return std::unexpected(access_denied(kAccessDenied));
  const std::string fingerprint = request_fingerprint(name, arguments);
  if (is_workspace_tool(name)) {
    ToolOutcome outcome = run_workspace_tool(app, state, name, arguments, fingerprint, from_assistant);
    // Sent after failures too, because a failed body also finishes its operation row.
    if (!is_read_only_workspace_tool(name)) emit_main(app, "ai-operation-history-changed");
    return outcome;
  }
  const auto entry = find_entry(state, name);
  if (!entry) return std::unexpected(not_available(name));
  const ToolCall call{app, *access, name, arguments, fingerprint, false, from_assistant};
  try {
    return entry->run(call);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tool failed: ") + e.what());
  }
}

// A tool may answer normally and still report failure. A send_text answer with status "failed"
// keeps its structured content but is marked isError, while a refusal has only its text.
Json tool_result_from_outcome(const ToolOutcome& outcome) {
  if (!outcome)
    return Json{{"content", Json::array({{{"type", "text"}, {"text", outcome.error().text}}})}, {"isError", true}};
  const bool failed = outcome->is_object() && outcome->contains("status") && (*outcome)["status"] == "failed";
  return Json{{"content", Json::array({{{"type", "text"}, {"text", outcome->dump()}}})},
              {"structuredContent", *outcome},
              {"isError", failed}};
}

namespace {

// The outcome of an audited call as the history shows it.
std::string outcome_of(const std::optional<Json>& response, bool& failed) {
  const Json none;
  const Json& r = response ? *response : none;
  // An error member that is null counts as no error.
  const bool has_error = r.is_object() && r.contains("error") && !r["error"].is_null();
  const Json result = r.is_object() && r.contains("result") ? r["result"] : Json();
  const bool is_error = result.is_object() && result.value("isError", Json(false)) == true;
  failed = has_error || is_error;
  if (has_error) return "rejected";
  if (is_error) return "failed";
  if (result.is_object() && result.contains("structuredContent") && result["structuredContent"].is_object()) {
    const Json& status = result["structuredContent"].value("status", Json());
    // Only these words are taken over from a tool's answer; any other status, or none, is recorded
    // as "completed".
    for (const char* s : {"queued", "filled", "failed", "complete", "submitted", "cancelled", "transferring"})
      if (status == s) return s;
  }
  return "completed";
}

// Records how many items came back and not the items themselves. The first of these keys that
// holds an array decides, so an answer with both records and tags is counted by its records.
void add_result_count(const std::optional<Json>& response, Json& document) {
  if (!response || !response->is_object() || !response->contains("result")) return;
  const Json& result = (*response)["result"];
  if (!result.is_object() || !result.contains("structuredContent") || !result["structuredContent"].is_object()) return;
  const Json& content = result["structuredContent"];
  for (const char* key : {"records", "tags", "groups", "devices", "files"})
    if (content.contains(key) && content[key].is_array()) {
      document["resultCount"] = content[key].size();
      return;
    }
}

}  // namespace

std::expected<std::optional<Json>, std::string> run_audited(app::AppContext& app, const Json& message,
                                                            std::string_view source,
                                                            const std::function<std::optional<Json>()>& dispatch) {
  // Only tools/call requests with a number or string id are recorded; other messages go straight
  // to dispatch.
  const bool auditable = message.is_object() && message.value("method", Json()) == "tools/call" &&
                         message.contains("id") && (message["id"].is_number() || message["id"].is_string());
  auto store = app.try_state<storage::StorageState>();
  if (!auditable || !store) return dispatch();

  const Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
  const std::string tool = params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  records::AiActivityStart start;
  start.source = source;
  start.now_ms = unix_now_ms();
  if (const Json* descriptor = find_tool_descriptor(tool)) {
    start.tool = tool;
    const Json& read_only = (*descriptor)["annotations"]["readOnlyHint"];
    if (read_only == false && is_workspace_tool(tool)) {
      start.category = "request";
      // A malformed request id leaves the pair unset but does not stop the recording; the call
      // itself is refused later by the same check.
      if (auto id = read_request_id(arguments)) start.request = std::pair(*id, request_fingerprint(tool, arguments));
    } else {
      const bool transfer = tool == "fill_text" || tool == "send_text" || tool == "send_files" || tool == "get_transfer" ||
                            tool == "cancel_transfer";
      start.category = transfer ? "transfer" : "read";
    }
  } else {
    // A name outside the catalogue is not copied into the history, so a caller cannot place text
    // of its own there.
    start.tool = "unknown_tool";
    start.category = "request";
  }
  start.document = Json{{"outcome", "running"}, {"source", start.source}};
  if (arguments.is_object() && arguments.contains("kind")) {
    const Json& kind = arguments["kind"];
    if (kind == "ocr" || kind == "paste" || kind == "path_ref") start.document["kind"] = kind;
  }
  std::optional<std::size_t> text_length;
  if ((tool == "send_text" || tool == "fill_text") && arguments.is_object() && arguments.contains("text") &&
      arguments["text"].is_string())
    {
    text_length = 0;
    // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For
    // "é", bytes c3 a9, c3 masks to c0 and counts, a9 masks to 80 and does not, so the length is
    // 1.
    for (unsigned char c : arguments["text"].get_ref<const std::string&>()) *text_length += (c & 0xc0) != 0x80;
  }

  auto activity = records::ai_activity_begin(*store, start);
  // With a store at hand, a call whose start cannot be recorded is not run at all.
  if (!activity) return std::unexpected(std::string("AI_ACTIVITY_UNAVAILABLE"));
  const std::optional<Json> response = dispatch();

  bool failed = false;
  Json document = start.document;
  document["outcome"] = outcome_of(response, failed);
  if (!failed && text_length) document["textLength"] = *text_length;
  add_result_count(response, document);
  // By now the tool has run, so a failure to close the row is only logged and the agent still gets
  // its response.
  if (auto finished = records::ai_activity_finish(*store, *activity, start, failed, document, unix_now_ms()); !finished)
    std::fprintf(stderr, "AI activity receipt could not be finalized\n");
  emit_main(app, "ai-operation-history-changed");
  return response;
}

void manage_automation(app::AppContext& context) {
  // The state must exist before the next line, since register_tool stores its handlers in it.
  app::manage_once(context, std::make_shared<ToolExecutorState>());
  register_access_file_device_tools(context);
}

}  // namespace tessmark::automation
