// Automation tools and AI access: the grants an agent holds, the fixed tool catalogue, the
// permission gate, and the executor that runs one tool call (access checks, request ids,
// the operation row and write context, the result's scope filter). Tool bodies live with
// the subsystems that own their data and register themselves here by name. The executor
// is tools/, the workspace tool bodies workspace/, the MCP endpoint server/; only this
// header is seen outside the folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "lan_sync/lan_sync.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::records {
struct AiRecordScope;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::automation {

struct ContentWorkspaces {
  bool images = false;
  bool paste = false;
};

struct ActionPermissions {
  bool create_records = false, edit_text = false, remove_tags = false, remove_favorites = false,
       manage_groups = false, manage_pins = false, suggest_cleanup = false;
};

// The 19 grants; all off unless the user switched them on.
struct Permissions {
  bool images = false, paste = false, references = false, transfer = false, groups = false, tags = false,
       favorites = false;
  ContentWorkspaces read_text;
  bool read_notes = false;
  ContentWorkspaces image_paths;
  ActionPermissions actions;
};

enum class PrivateRecordsMode { kExclude = 0, kRedact = 1 };

// Records that stay hidden from agents.
struct RecordFilter {
  PrivateRecordsMode private_records = PrivateRecordsMode::kExclude;
  bool exclude_favorites = false, exclude_grouped = false, exclude_archived = false;
  std::vector<std::string> excluded_tag_ids;
  std::vector<std::string> excluded_reference_folders;  // each ends with '/'
  std::optional<std::int64_t> from_ms, to_ms;
};

struct RecordQueryLimits {
  std::uint32_t images = 20, paste = 20, references = 20;
};

// Everything of the automation configuration that decides what a tool call may do.
struct AiAccess {
  bool ai_enabled = false;
  Permissions permissions;
  RecordFilter record_filter;
  RecordQueryLimits record_query_limits;
  std::vector<std::string> allowed_folders;  // absolute paths
  bool restrict_file_access = true;
  bool realtime_text_enabled = true;
};

// JSON forms (keys in the documented order) and their strict readers; a reader's error
// names the offending key.
Json permissions_to_json(const Permissions& permissions);
std::expected<Permissions, std::string> permissions_from_json(const Json& json);
Json record_filter_to_json(const RecordFilter& filter);
std::expected<RecordFilter, std::string> record_filter_from_json(const Json& json);
Json record_query_limits_to_json(const RecordQueryLimits& limits);

// The transfer recipients LAN sync offers the transfer tools (lan_sync/lan_sync.h).
using lan_sync::kNoDeviceConnection;
using lan_sync::lan_sync_status_copy;
using lan_sync::LanStatusCopy;
using lan_sync::resolve_transfer_recipients;
using lan_sync::Target;
using lan_sync::TransferRecipients;
// {"mode":"all"} or {"mode":"selected","deviceIds":[...]}.
Json target_to_json(const Target& target);
std::expected<Target, std::string> target_from_json(const Json& json);

// One fill of the device-transfer editor by an agent.
struct LiveTextState {
  std::uint64_t version = 0;
  std::string local_peer_id;
  std::vector<std::string> targets;
  Target target;
  std::string text;
  bool submitted = false;
  std::optional<std::int64_t> submitted_at;
  std::optional<std::uint64_t> live_version;
  std::optional<std::string> error;
};
Json live_text_state_to_json(const LiveTextState& state);
std::expected<RecordQueryLimits, std::string> record_query_limits_from_json(const Json& json);
// "TRANSFER_AI_RECORD_FILTER_INVALID" / "TRANSFER_AI_QUERY_LIMIT_INVALID" on failure.
std::expected<void, std::string> validate_record_filter(const RecordFilter& filter);
std::expected<void, std::string> validate_record_query_limits(const RecordQueryLimits& limits);

// Why a tool call failed, for callers that act on it; agents only ever read the text.
enum class ToolFailure { kFailed = 0, kAccessDenied = 1 };

// A failed tool call: the text the agent reads and, beside it, what kind of failure it was.
struct ToolError {
  ToolError(std::string text_, ToolFailure kind_ = ToolFailure::kFailed) : text(std::move(text_)), kind(kind_) {}
  ToolError(const char* text_) : text(text_) {}
  std::string text;
  ToolFailure kind = ToolFailure::kFailed;

  // Most callers pass the text on as the error of their own string-typed result.
  operator const std::string&() const { return text; }
  friend bool operator==(const ToolError& error, std::string_view text) { return error.text == text; }
  // Prints as its text (test and log messages).
  template <class Out>
  friend auto operator<<(Out& out, const ToolError& error) -> decltype(out << error.text) {
    return out << error.text;
  }
};
// A refusal for a missing grant (the assistant links it to the AI access page).
inline ToolError access_denied(std::string text) { return ToolError(std::move(text), ToolFailure::kAccessDenied); }

// The record filter in the store's terms (private records excluded).
records::AiRecordScope ai_record_scope(const AiAccess& access);
// The canonical path of `text` when an agent may use it: absolute, existing, inside the data
// directory only under "assets", elsewhere inside the allowed folders when file access is
// restricted. The error text is what the agent sees.
std::expected<std::string, ToolError> resolve_ai_path(const AiAccess& access, const std::optional<std::string>& data_dir,
                                                      const std::string& text);

// ---- the catalogue and the gate ----

// The 34 tool descriptors, built once; read-only.
const Json& tool_catalogue();
const Json* find_tool_descriptor(std::string_view name);
bool is_workspace_tool(std::string_view name);
bool is_read_only_workspace_tool(std::string_view name);
// Whether the grants allow the tool; unknown names are refused. Exact, case-sensitive.
bool tool_allowed(const Permissions& permissions, std::string_view name);
// SHA-256 hex of "name:" + compact arguments, keys in arrival order.
std::string request_fingerprint(std::string_view name, const Json& arguments);

inline constexpr const char* kIntegrationVersion = "1.4.0";
inline constexpr const char* kAccessDenied =
    "AI permission denied. Enable the corresponding checkbox in Tessmark > AI access; AI cannot change permissions.";

// ---- tool handlers ----

// What a tool body gets: the application, the access snapshot that governs the call, and
// its arguments (for write tools without taskId/taskName). Bodies run on the caller's
// thread; a workspace write body runs inside the call's AI write context.
struct ToolCall {
  app::AppContext& app;
  const AiAccess& access;
  std::string_view tool;
  const Json& arguments;
  std::string_view fingerprint;
  bool replay = false;  // set when a filter sees a stored answer again
  bool from_assistant = false;  // the in-app assistant's call (runs while outside agents are off)
};

// An answer object ({"status":"failed",...} marks a failed outcome), or the failure.
using ToolOutcome = std::expected<Json, ToolError>;
using ToolHandler = std::function<ToolOutcome(const ToolCall& call)>;
// Turns a workspace write tool's answer into what the agent may see now (records that
// left the scope lose their content); runs on first answers and replays alike.
using ToolResultFilter = std::function<ToolOutcome(const ToolCall& call, Json answer)>;

struct ToolEntry {
  ToolHandler run;
  ToolResultFilter filter;  // optional
};

// The current AI access, as the automation server keeps it (an error text when it cannot
// be read).
using AccessSource = std::function<std::expected<AiAccess, std::string>()>;

// The executor's managed state: the registered bodies, the access source, the tool-call
// lock and the recent write receipts of this session.
struct ToolExecutorState {
  std::mutex registry_mutex;
  std::map<std::string, ToolEntry, std::less<>> handlers;
  AccessSource access_source;

  // Held around every tool call of agents and the assistant, so no two overlap.
  std::mutex call_mutex;
  // Set once when the application quits: calls not yet begun are refused, and the long
  // steps of a call under way (reading and decoding an agent's file) give up.
  std::atomic<bool> cancelled{false};

  struct CachedAnswer {
    std::string fingerprint;
    Json answer;  // before the scope filter
  };
  std::mutex cache_mutex;
  std::map<std::string, CachedAnswer, std::less<>> request_cache;
  std::deque<std::string> request_order;  // oldest first; the cache evicts from the front
};

inline constexpr std::size_t kRequestCacheCapacity = 4096;

// Registers the body of a catalogue tool; a later registration replaces the earlier one.
// Unknown names are refused.
std::expected<void, std::string> register_tool(app::AppContext& app, std::string_view name, ToolEntry entry);
// Installs where the executor reads the current AI access (the automation server does this).
void set_access_source(app::AppContext& app, AccessSource source);

// The AI access in force, through the installed source ("TRANSFER_STATE_UNAVAILABLE"
// before the automation server installed one).
std::expected<AiAccess, std::string> current_access(app::AppContext& app);

// The process-wide tool-call lock: MCP requests and the assistant's tool bridge hold it
// around each dispatch, so no two tool calls overlap.
[[nodiscard]] std::unique_lock<std::mutex> lock_tool_calls(app::AppContext& app);

// Quitting: every later tool call fails with kToolCallsCancelled, and bodies that look at
// the flag (tool_calls_cancelled) stop early. Never undone within one application.
inline constexpr std::string_view kToolCallsCancelled = "TOOL_CALL_CANCELLED: Tessmark is quitting";
void cancel_tool_calls(app::AppContext& app);
bool tool_calls_cancelled(app::AppContext& app);

// Runs one tool call; the name must be in the catalogue. `from_assistant` lets the in-app
// assistant use the tools while outside agents are switched off (never past the grants).
ToolOutcome execute_automation_tool(app::AppContext& app, std::string_view name, Json arguments,
                                    bool from_assistant = false);

// Audits one JSON-RPC message around `dispatch`: a tools/call request gets an activity row
// before it runs and its outcome after; anything else runs unaudited. `source` is "mcp" or
// "builtin". Fails with "AI_ACTIVITY_UNAVAILABLE" when the row cannot be written.
std::expected<std::optional<Json>, std::string> run_audited(app::AppContext& app, const Json& message,
                                                            std::string_view source,
                                                            const std::function<std::optional<Json>()>& dispatch);

// The MCP form of an outcome: {content:[{type:text,text}], structuredContent, isError}.
Json tool_result_from_outcome(const ToolOutcome& outcome);

// Registers the state and the bodies this subsystem owns (access, files, device transfer).
void manage_automation(app::AppContext& context);

// ---- the workspace tools (workspace/) and the automation server (server/) ----

namespace workspace {
// Registers the 24 workspace tool bodies and their answer filter with the executor.
void register_workspace_tools(app::AppContext& app);
}  // namespace workspace

namespace server {
// Loads the configuration and, when AI access is on, starts the server (a failed start
// is kept as the status's error); the quit stops it (registered with the lifecycle hooks).
void manage_automation_server(app::AppContext& context);
Result<void> register_automation_server_commands(commands::Dispatcher& dispatcher);

// The AI-access status view (as `get_device_transfer_settings` answers it) of the state as it
// stands, read under its lock; "TRANSFER_STATE_UNAVAILABLE" when no state is managed. Safe on
// the server's own threads: it never loads, starts or stops anything.
std::expected<Json, std::string> automation_info_locked(app::AppContext& app);

// One JSON-RPC message in, its reply out (nothing for a notification). `permissions` gate
// tools/call; the in-app assistant's calls pass `from_assistant` (callers hold the tool-call lock
// and audit the call, as the server does). A failed tools/call leaves its kind in `failure`
// when given; the reply itself is the same either way.
std::optional<Json> dispatch_mcp_message(app::AppContext& app, const Json& message,
                                         const Permissions& permissions,
                                         bool from_assistant = false, ToolFailure* failure = nullptr);

}  // namespace server

}  // namespace tessmark::automation
