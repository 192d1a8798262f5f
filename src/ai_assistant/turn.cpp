// One assistant turn: the send command's checks and preparation, then the loop of steps
// (stream the model, run the tools it asks for through the shared executor, store the step),
// reported as `ai-assistant-stream` events and closed in the store however it ends.
//
//   started -> step head -> step (message "streaming", completion)
//     -> tool step -> stored -> step head ...      (at most 8 tool steps)
//     -> closed: completed | cancelled (stop code) | error (code or text) -> "turn_completed"
#include <sys/random.h>

#include <chrono>

#include "ai_assistant/turn_context.h"
#include "image_codec/image_codec.h"
#include "storage/conversations.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

constexpr unsigned kStepLimit = 7;  // a step is refused once the counter passes it
// Compared with the byte length of the trimmed prompt: 262144 bytes, or about 87381 Chinese
// characters at three UTF-8 bytes each.
constexpr std::size_t kPromptLimitBytes = 0x40000;

std::shared_ptr<storage::StorageState> store_of(app::AppContext& app) { return app.try_state<storage::StorageState>(); }

// Gives two digits for each byte, so 8 bytes make 16 digits. When getrandom fails or returns too
// little, the result is the clock's tick count in decimal, whose length does not depend on the
// argument.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(bytes)) {
    return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  }
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Moved whole into the background task, so the turn holds no reference to the send command's
// locals. The app pointer is not owned and must outlive the task. The conversation is the copy
// loaded during preparation; steps added later live in the loop's own message list.
struct TurnJob {
  std::shared_ptr<AiAssistantState> state;
  app::AppContext* app = nullptr;
  Conversation conversation;
  std::string conversation_id, turn_id;
  ProviderTarget target;
  std::string lang;
  std::shared_ptr<StopChannel> stop;
  bool guide_only = false, allow_diagnosis = true, retry = false;
};

// ---- events ----

struct StreamEvent {
  // Unset optionals and an empty link list are left out of the payload, so a receiver has to test
  // for a field before reading it.
  std::optional<std::string> message_id;
  std::string kind;
  std::optional<std::string> delta;
  std::optional<StoredToolTrace> trace;
  std::vector<StoredNavTarget> nav_targets;
  std::optional<std::string> status, error;
};

void emit_event(const TurnJob& job, const StreamEvent& e) {
  Json payload{{"conversationId", job.conversation_id}, {"turnId", job.turn_id}};
  if (e.message_id) payload["messageId"] = *e.message_id;
  payload["kind"] = e.kind;
  if (e.delta) payload["delta"] = *e.delta;
  if (e.trace) payload["toolTrace"] = to_json(*e.trace);
  if (!e.nav_targets.empty()) {
    Json list = Json::array();
    for (const auto& t : e.nav_targets) list.push_back(to_json(t));
    payload["navTargets"] = std::move(list);
  }
  if (e.status) payload["status"] = *e.status;
  if (e.error) payload["error"] = *e.error;
  job.app->emit("ai-assistant-stream", payload, "main");
}

// ---- the tool bridge ----

struct ToolOutcome {
  // The model reads content, while the trace and links are for the user. Images go only into the
  // running turn's messages; the stored tool result keeps just the text.
  std::string content;
  std::vector<StoredNavTarget> nav_targets;
  StoredToolTrace trace;
  std::optional<std::string> operation_id;
  std::vector<ImageAttachment> images;
};

// Accepts 1 to 48 characters, each a letter, digit or hyphen. The cast to unsigned char is needed
// because isalnum is undefined for negative values, which bytes of non-ASCII text can be.
bool valid_request_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 48) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// Has two ways to report trouble. A refused tool, bad arguments or a tool's own error come back as
// an outcome, so the model can read them and carry on. The unexpected branch means the call could
// not be carried out at all, and the loop then ends the turn.
std::expected<ToolOutcome, std::string> run_assistant_tool_call(const TurnJob& job, const std::string& tool_name,
                                                                const Json& arguments, bool mounted, bool vision) {
  if (job.stop->reason()) return std::unexpected("AI_ASSISTANT_DISABLED");
  ToolOutcome outcome;
  outcome.trace.tool_name = tool_name;
  // The mode rules are tested here as well as at mounting, because the model may name a tool it
  // was not offered. Such a call gets a readable refusal and never reaches the executor.
  if (!mounted || !tool_available_in_mode(tool_name, job.guide_only, job.allow_diagnosis, vision)) {
    outcome.content = R"({"isError":true,"error":"This tool is unavailable for the current model, conversation mode, or permissions."})";
    outcome.trace.status = "rejected";
    outcome.trace.summary = "当前模型或会话未开放此工具，未执行操作";
    return outcome;
  }
  // The mutex covers only the copying of the handle. The tool call itself may take long and runs
  // without the lock.
  auto tools = [&] {
    std::lock_guard lock(job.state->mutex);
    return job.state->tools;
  }();
  Json response;
  bool access_denied = false;
  // A call without arguments is treated as an empty object. Other non-object values, such as an
  // array, become a -32602 reply without calling the tool, so the model can correct itself in the
  // next step.
  Json args = arguments.is_null() ? Json::object() : arguments;
  if (!args.is_object()) {
    response = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32602}, {"message", "Expected arguments object"}}}};
  } else {
    for (const Json& entry : tools->catalogue()) {
      if (!entry.is_object() || entry.value("name", "") != tool_name) continue;
      const Json props = entry.value("inputSchema", Json::object()).value("properties", Json::object());
      // Only tools whose schema names requestId get one. A valid id from the model is kept; a
      // missing or malformed one is replaced by "ba-" and 16 hex digits, 19 characters in all,
      // which passes valid_request_id.
      if (props.contains("requestId") && !(args.contains("requestId") && valid_request_id(args["requestId"])))
        args["requestId"] = "ba-" + random_hex(8);
      const Json annotations = entry.value("annotations", Json::object());
      // Only an explicit readOnlyHint of false marks a write tool here; a tool without the hint
      // gets no task labels. Labels already among the arguments are kept, and a label that is
      // empty after cleaning is not added.
      if (annotations.contains("readOnlyHint") && annotations["readOnlyHint"] == false) {
        const std::string task_id = sanitize_text_limited(job.conversation_id, 128),
                          task_name = sanitize_text_limited(job.conversation.title(), 256);
        if (!task_id.empty() && !args.contains("taskId")) args["taskId"] = task_id;
        if (!task_name.empty() && !args.contains("taskName")) args["taskName"] = task_name;
      }
      break;
    }
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool_name}, {"arguments", args}}}};
    auto answered = tools->call(request);
    if (!answered) return std::unexpected(answered.error());
    response = answered->response ? std::move(*answered->response) : empty_rpc_response();
    access_denied = answered->access_denied;
  }
  // An error member that is present but null still counts as success. A call can therefore fail in
  // two ways: at the RPC level, or through isError inside an otherwise normal result.
  const bool rpc_error = response.contains("error") && !response["error"].is_null();
  const Json result = response.value("result", Json::object());
  const bool is_error = rpc_error || (result.contains("isError") && result["isError"] == true);
  const Json structured = result.contains("structuredContent") ? result["structuredContent"] : Json();
  std::string message;
  if (rpc_error) {
    const Json& e = response["error"];
    message = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "Tool call error";
  } else if (is_error) {
    const Json content = result.value("content", Json::array());
    message = content.is_array() && !content.empty() && content[0].is_object() && content[0].contains("text") &&
                      content[0]["text"].is_string()
                  ? content[0]["text"].get<std::string>()
                  : "Tool execution failed";
  }
  // The id is recorded only for a call that succeeded and that the store knows as a write, since a
  // tool may take a requestId without having written anything. These ids later become the reminder
  // in convert_assistant_history not to repeat the write.
  if (!rpc_error && !is_error && args.is_object() && args.contains("requestId") && args["requestId"].is_string() &&
      operation_is_write(*store_of(*job.app), args["requestId"].get<std::string>()))
    outcome.operation_id = args["requestId"].get<std::string>();
  outcome.nav_targets = tool_result_nav_targets(tool_name, structured, is_error, access_denied);
  outcome.content = is_error ? json_compact(Json{{"isError", true}, {"error", message}}) : json_compact(structured);
  // The structured result holds a local file path, so content is replaced whether or not the image
  // loads. On success the pixels travel as an attachment and the text gives only the size and a
  // note.
  if (tool_name == "get_record_image_path" && !is_error && structured.is_object() && structured.contains("path") &&
      structured["path"].is_string()) {
    auto image = load_vision_image(structured["path"].get<std::string>());
    if (image) {
      outcome.images.push_back(std::move(image->attachment));
      outcome.content = json_compact(Json{{"status", "ok"}, {"imageAttached", true}, {"width", image->width}, {"height", image->height},
                                          {"note", "Image pixels attached for visual inspection; local filesystem path redacted."}});
    } else {
      outcome.content = json_compact(Json{{"status", "failed"}, {"error", image.error()}});
    }
  }
  outcome.trace.status = is_error ? "failed" : "completed";
  outcome.trace.summary = tool_result_summary(tool_name, structured, is_error);
  outcome.trace.operation_id = outcome.operation_id;
  return outcome;
}

// ---- the loop ----

using TurnResult = std::expected<std::string, std::string>;  // final status, or the failure text

// Stores a new assistant row without text and returns its id. The loop uses it both for the row a
// reply is streamed into and for rows that only record how a turn ended.
std::expected<std::string, std::string> append_assistant_message(const TurnJob& job, const std::string& status,
                                                                 const std::optional<std::string>& error) {
  NewAiMessage m;
  m.role = "assistant";
  m.status = status;
  m.model = job.target.config.model;
  m.error_message = error;
  return store_ai_message(*store_of(*job.app), job.conversation_id, m);
}

// For endings found before a step has a message of its own: it adds a row carrying the code.
// Returning the status as a value, even "error", means the final event has that status but no
// error text; the code is on the stored row.
TurnResult close_at_head(const TurnJob& job, const std::string& status, const std::string& code) {
  auto appended = append_assistant_message(job, status, code);
  if (!appended) return std::unexpected(appended.error());
  return status;
}

TurnResult run_assistant_turn(const TurnJob& job) {
  storage::StorageState& store = *store_of(*job.app);
  // The model cannot change within a turn, so this is worked out once. Tools and permissions are
  // looked up again on each pass.
  const bool vision = assistant_model_has_vision(job.target.provider, job.target.config.model);
  unsigned steps = 0;
  std::optional<std::vector<ChatMessage>> messages;
  for (;;) {
    // The stop is tested before the step limit, so a turn that is both stopped and out of steps
    // closes as cancelled.
    if (auto reason = job.stop->reason()) return close_at_head(job, "cancelled", std::string(stop_code(*reason)));
    // The counter is 0 on the first pass and rises after each stored tool step. Passes with 0 to 7
    // may run, which allows eight tool steps; at 8 the turn closes before the model is asked
    // again.
    if (steps > kStepLimit) return close_at_head(job, "error", "AI_ASSISTANT_STEP_LIMIT");
    auto tools = [&] {
      std::lock_guard lock(job.state->mutex);
      return job.state->tools;
    }();
    // Read afresh on each pass, so the tool list, the snapshot and the prompt of one step all
    // describe the same permissions.
    auto view = tools->access_view();
    if (!view) return std::unexpected(view.error());
    const std::vector<ToolDefinition> mounted = mount_assistant_tools(*tools, *view, job.guide_only, job.allow_diagnosis, vision);
    const Json snapshot = build_permission_snapshot(job.guide_only, job.allow_diagnosis, *view);
    const std::string fingerprint = compute_access_fingerprint(snapshot, *view);
    // Converted on the first pass only, against that pass's fingerprint. Later passes append to
    // the same list, which keeps reasoning and attached images that a reload from the store would
    // not bring back in the same form.
    if (!messages) messages = convert_assistant_history(job.conversation.messages, fingerprint, job.retry);
    const std::string prompt = compose_assistant_system_prompt(job.lang, job.guide_only, job.allow_diagnosis, vision, snapshot);

    // The row must exist before streaming starts, because each delta event names its id. From here
    // on, the normal ways out finish this row or store it as a tool step.
    auto message_id = append_assistant_message(job, "streaming", std::nullopt);
    if (!message_id) return std::unexpected(message_id.error());
    // Captures the message id and job by reference, so it must not be kept beyond this step. Any
    // kind other than "reasoning" is sent as a text delta.
    const DeltaSink sink = [&](std::string_view kind, const std::string& piece) {
      StreamEvent e;
      e.message_id = *message_id;
      e.kind = kind == "reasoning" ? "reasoning_delta" : "text_delta";
      e.delta = piece;
      emit_event(job, e);
    };
    auto completion = stream_assistant_completion(*job.state, job.target, prompt, *messages, mounted, job.stop, sink);
    if (!completion) {
      (void)finish_ai_message(store, *message_id, "", std::nullopt, "error", completion.error(), std::nullopt);
      return std::unexpected(completion.error());
    }
    // Finishes the row opened for this step with what was received, so a cancelled reply keeps its
    // partial text. If the store refuses the update, its error becomes the turn's result in place
    // of the status.
    const auto close = [&](const std::string& status, const std::optional<std::string>& code) -> TurnResult {
      auto done = finish_ai_message(store, *message_id, completion->text, completion->reasoning, status, code, completion->usage);
      if (!done) return std::unexpected(done.error());
      return status;
    };
    // A known stop reason comes before the general interrupted code. The stored code is what
    // retryable later reads to decide whether the turn may be offered again.
    if (auto reason = job.stop->reason()) return close("cancelled", std::string(stop_code(*reason)));
    if (completion->stopped) return close("cancelled", "AI_STREAM_INTERRUPTED");
    // No tool calls means this is the final answer. A reply of only white space closes as an
    // error; reasoning alone does not count as an answer.
    if (completion->tool_calls.empty()) {
      if (trim_unicode_white_space(completion->text).empty()) return close("error", "AI_ASSISTANT_EMPTY_REPLY");
      return close("completed", std::nullopt);
    }

    // A tool step.
    AiStepRecord step;
    step.message_id = *message_id;
    step.conversation_id = job.conversation_id;
    step.content = completion->text;
    step.reasoning = completion->reasoning;
    // Ties the results to the permissions they were read under, so they can be told apart from
    // results read under different ones.
    step.access_scope = fingerprint;
    step.usage = completion->usage;
    std::optional<std::string> step_error;
    ChatMessage asked;
    asked.role = ChatMessage::Role::kAssistant;
    asked.reasoning = completion->reasoning;
    asked.text = completion->text;
    asked.tool_calls = completion->tool_calls;
    // The request has to show the assistant's calls before the tool answers that refer to them by
    // call id, so this is pushed before any tool runs.
    messages->push_back(asked);
    for (const StoredToolCall& call : completion->tool_calls) {
      // Tested before each call, so a stop skips the remaining tools but keeps the answers already
      // gathered. The step is still stored, and the next pass closes the turn as cancelled.
      if (job.stop->reason()) break;
      StreamEvent started;
      started.message_id = *message_id;
      started.kind = "tool_started";
      started.trace = StoredToolTrace{call.call_id, call.fn_name, "running", std::nullopt, std::nullopt};
      emit_event(job, started);
      const bool is_mounted =
          std::any_of(mounted.begin(), mounted.end(), [&](const ToolDefinition& d) { return d.name == call.fn_name; });
      std::expected<ToolOutcome, std::string> outcome;
      // An exception from a tool becomes an ordinary failure, so the calls already answered in
      // this step are still stored below, including the ids of writes that took effect.
      try {
        outcome = run_assistant_tool_call(job, call.fn_name, call.arguments, is_mounted, vision);
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string("tool task failed: ") + e.what());
      }
      if (!outcome) {
        // When the turn was stopped, the failure text is dropped: the loop goes on to its head,
        // which records the stop code instead of an error.
        if (!job.stop->reason()) step_error = outcome.error();
        break;
      }
      if (outcome->operation_id &&
          std::find(step.operation_ids.begin(), step.operation_ids.end(), *outcome->operation_id) == step.operation_ids.end())
        step.operation_ids.push_back(*outcome->operation_id);
      // Links gather over the whole step without duplicates. Each tool_finished event carries the
      // full list so far, so a receiver can replace its list rather than add to it.
      for (const auto& t : outcome->nav_targets)
        if (std::find(step.nav_targets.begin(), step.nav_targets.end(), t) == step.nav_targets.end()) step.nav_targets.push_back(t);
      outcome->trace.call_id = call.call_id;
      StreamEvent finished;
      finished.message_id = *message_id;
      finished.kind = "tool_finished";
      finished.trace = outcome->trace;
      finished.nav_targets = step.nav_targets;
      emit_event(job, finished);
      step.tool_traces.push_back(outcome->trace);
      // Traces, calls and results grow together, one each per answered call. A call that was
      // skipped or broke off is left out of the stored step, so a stored call has its result
      // beside it.
      step.tool_calls.push_back(call);
      ChatMessage answer;
      answer.role = ChatMessage::Role::kTool;
      answer.call_id = call.call_id;
      answer.text = outcome->content;
      answer.images = outcome->images;
      messages->push_back(std::move(answer));
      step.tool_results.push_back(AiToolResult{call.call_id, call.fn_name, outcome->content});
    }
    // Stored before the model is asked again, so finished work is kept if a later step fails.
    // step_persisted is sent only once this has succeeded.
    if (auto stored = persist_ai_step(store, step); !stored) return std::unexpected(stored.error());
    StreamEvent persisted;
    persisted.message_id = *message_id;
    persisted.kind = "step_persisted";
    persisted.nav_targets = step.nav_targets;
    emit_event(job, persisted);
    // The step is already stored, so the failure goes into a new row. That row has status "error"
    // and no tool calls, which is the form retryable accepts.
    if (step_error) {
      auto appended = append_assistant_message(job, "error", *step_error);
      return std::unexpected(appended ? *step_error : appended.error());
    }
    ++steps;
  }
}

// Exceptions are turned into a result here, so the conversation is released and turn_completed
// sent for them too. Without the release, the conversation would stay registered as having a
// running turn.
void run_assistant_turn_task(TurnJob job) {
  StreamEvent started;
  started.kind = "turn_started";
  started.status = "streaming";
  emit_event(job, started);
  TurnResult result;
  try {
    result = run_assistant_turn(job);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string("assistant turn failed: ") + e.what());
  }
  StreamEvent done;
  done.kind = "turn_completed";
  // A value may itself be "cancelled" or "error", closed on a stored row. Only an unexpected
  // result adds error text to the event.
  if (result) {
    done.status = *result;
  } else {
    done.status = "error";
    done.error = result.error();
  }
  // Released before the window hears of the end, so a message sent on that news is taken.
  release_ai_assistant_turn(*job.state, job.conversation_id);
  emit_event(job, done);
}

// ---- preparation ----

bool retryable(const std::vector<AiMessageRow>& rows, const std::string& retry_id, std::string& user_message_id) {
  // Only the latest turn can be retried: the given id must be that of the last assistant row after
  // the last user row. On success, user_message_id is set to that user row, which the retry
  // answers again; otherwise it is left alone.
  long last_user = -1;
  for (long i = static_cast<long>(rows.size()) - 1; i >= 0; --i)
    if (rows[i].role == "user") {
      last_user = i;
      break;
    }
  if (last_user < 0) return false;
  long last_assistant = -1;
  for (long i = static_cast<long>(rows.size()) - 1; i > last_user; --i)
    if (rows[i].role == "assistant") {
      last_assistant = i;
      break;
    }
  if (last_assistant < 0 || rows[last_assistant].id != retry_id) return false;
  const AiMessageRow& a = rows[last_assistant];
  bool ok = false;
  if (a.status == "cancelled") {
    // A turn the user stopped is not offered again; one stopped for any other reason is.
    const auto reason = a.error_message ? stop_reason_of(*a.error_message) : std::nullopt;
    ok = reason && *reason != TurnStopReason::kUserStopped;
  } else if (a.status == "completed") {
    // Without tool calls, a completed row can be retried only if its text is blank. With them,
    // each call needs a tool row further down: if c1 and c2 were asked but only c1 has a row,
    // there is no retry.
    if (a.tool_calls.empty()) ok = trim_unicode_white_space(a.content).empty();
    else
      ok = std::all_of(a.tool_calls.begin(), a.tool_calls.end(), [&](const StoredToolCall& call) {
        for (std::size_t j = last_assistant + 1; j < rows.size(); ++j)
          if (rows[j].role == "tool" && rows[j].tool_call_id == call.call_id) return true;
        return false;
      });
  } else if (a.status == "error") {
    // An error row with tool calls is refused.
    ok = a.tool_calls.empty();
  }
  if (ok) user_message_id = rows[last_user].id;
  return ok;
}

// The stop channel here means the conversation is registered as busy. Whoever receives this must
// see that the turn runs, because the task is what releases it.
struct Prepared {
  Conversation conversation;
  std::string user_message_id;
  std::shared_ptr<StopChannel> stop;
};

std::expected<Prepared, std::string> prepare_turn(AiAssistantState& state, app::AppContext& app,
                                                  std::optional<std::string> conversation_id, const std::string& prompt,
                                                  const std::string& provider, const ProviderConfig& effective,
                                                  const std::optional<std::string>& retry_id, bool guide_only) {
  // Held to the end of preparation. The settings are read again under it because the caller's
  // check ran without the lock, and the assistant may have been switched off since.
  std::lock_guard lock(state.settings_lock);
  auto config = load_ai_assistant_config(assistant_config_dir(app));
  if (!config) return std::unexpected(config.error());
  if (!config->enabled) return std::unexpected("AI_ASSISTANT_DISABLED");
  auto store = store_of(app);
  if (!store) return std::unexpected("AI_ASSISTANT_STATE_UNAVAILABLE");
  const std::string effort(reasoning_effort_name(effective.reasoning_effort));
  if (!conversation_id) {
    CreateConversation create{std::nullopt, normalize_provider_id(provider), effective.model, effort, effective.thinking_enabled, guide_only};
    auto row = insert_ai_conversation(*store, create);
    if (!row) return std::unexpected(row.error());
    conversation_id = (*row)["id"].get<std::string>();
  }
  // Registered before the conversation is changed, so a refused registration leaves the existing
  // messages and settings as they were.
  auto stop = register_ai_assistant_turn(state, *conversation_id);
  if (!stop) return std::unexpected(stop.error());
  // From here on, each failing return goes through this, or the conversation would stay registered
  // without a turn to release it.
  auto fail = [&](std::string text) -> std::expected<Prepared, std::string> {
    release_ai_assistant_turn(state, *conversation_id);
    return std::unexpected(std::move(text));
  };
  std::string user_message_id;
  // Checked after registration, so no other turn can add rows between this check and the retry
  // itself.
  if (retry_id) {
    auto loaded = load_ai_conversation(*store, *conversation_id);
    if (!loaded) return fail(loaded.error());
    if (!retryable(loaded->messages, *retry_id, user_message_id)) return fail("AI_ASSISTANT_RETRY_UNAVAILABLE");
  }
  ConversationPatch patch;
  patch.model = effective.model;
  patch.thinking_enabled = effective.thinking_enabled;
  patch.reasoning_effort = effort;
  patch.guide_only = guide_only;
  if (auto updated = update_ai_conversation(*store, *conversation_id, patch); !updated) return fail(updated.error());
  // A retry answers the user message already stored, so no second copy is added and the prompt
  // sent with it is not used.
  if (!retry_id) {
    NewAiMessage user;
    user.role = "user";
    user.status = "completed";
    user.content = prompt;
    user.model = effective.model;
    auto id = store_ai_message(*store, *conversation_id, user);
    if (!id) return fail(id.error());
    user_message_id = *id;
  }
  // Loaded last, so the copy given to the turn includes the user message just stored; the history
  // sent to the model is built from this copy.
  auto loaded = load_ai_conversation(*store, *conversation_id);
  if (!loaded) return fail(loaded.error());
  return Prepared{std::move(*loaded), user_message_id, *stop};
}

// A missing key and an explicit null mean the same: not given. Another type would throw, so the
// input must have been decoded first.
std::optional<std::string> opt_text(const Json& input, const char* key) {
  if (!input.contains(key) || input[key].is_null()) return std::nullopt;
  return input[key].get<std::string>();
}

std::optional<bool> opt_flag(const Json& input, const char* key) {
  if (!input.contains(key) || input[key].is_null()) return std::nullopt;
  return input[key].get<bool>();
}

}  // namespace

// `input` is the decoded object form (the command's decoder checked the types).
std::expected<Json, std::string> send_ai_assistant_message(const std::shared_ptr<AiAssistantState>& state,
                                                           app::AppContext& app, const Json& input) {
  const std::string prompt = trim_unicode_white_space(input["prompt"].get<std::string>());
  const auto conversation_id = opt_text(input, "conversationId");
  const auto retry_id = opt_text(input, "retryMessageId");
  // A retry may come with an empty prompt, since it reuses the stored message, but it must name
  // its conversation.
  if (prompt.empty() && !retry_id) return std::unexpected("AI_ASSISTANT_EMPTY_PROMPT");
  if (retry_id && !conversation_id) return std::unexpected("AI_ASSISTANT_RETRY_UNAVAILABLE");
  if (prompt.size() > kPromptLimitBytes) return std::unexpected("AI_ASSISTANT_PROMPT_TOO_LARGE");
  auto config = load_ai_assistant_config(assistant_config_dir(app));
  if (!config) return std::unexpected(config.error());
  if (!config->enabled) return std::unexpected("AI_ASSISTANT_DISABLED");
  ProviderConfig effective = resolve_provider_config(*config);
  if (trim_unicode_white_space(effective.api_key).empty()) return std::unexpected("AI_ASSISTANT_API_KEY_MISSING");
  // The model, thinking and effort choices apply to this turn and are saved on the conversation,
  // not in the settings file. A blank model name leaves the configured one in place.
  if (auto model = opt_text(input, "model"); model && !trim_unicode_white_space(*model).empty())
    effective.model = trim_unicode_white_space(*model);
  if (auto thinking = opt_flag(input, "thinkingEnabled")) effective.thinking_enabled = *thinking;
  if (auto effort = opt_text(input, "reasoningEffort")) effective.reasoning_effort = *reasoning_effort_from_name(*effort);
  const bool guide_only = opt_flag(input, "guideOnly").value_or(false);
  const std::string lang = opt_text(input, "lang").value_or("zh");

  auto prepared = prepare_turn(*state, app, conversation_id, prompt, config->active_provider, effective, retry_id, guide_only);
  if (!prepared) return std::unexpected(prepared.error());
  TurnJob job;
  job.state = state;
  job.app = &app;
  // The id is read before the next line moves the conversation away.
  job.conversation_id = prepared->conversation.id();
  job.conversation = std::move(prepared->conversation);
  job.turn_id = "turn-" + random_hex(8);
  job.target = ProviderTarget{config->active_provider, effective};
  job.lang = lang;
  job.stop = prepared->stop;
  job.guide_only = guide_only;
  job.allow_diagnosis = config->allow_settings_diagnosis;
  job.retry = retry_id.has_value();
  // Built before the job is moved into the task. The caller gets the ids at once, while the reply
  // itself arrives through events.
  Json answer{{"conversationId", job.conversation_id}, {"userMessageId", prepared->user_message_id}, {"turnId", job.turn_id}};
  app.runtime().spawn_blocking([job = std::move(job)]() mutable { run_assistant_turn_task(std::move(job)); });
  return answer;
}

}  // namespace tessmark::ai_assistant
