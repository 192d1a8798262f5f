// The in-app AI assistant: its settings file (keys sealed at rest), conversations, the
// connection test, the turn loop that streams a provider's answer and runs workspace tools
// through the shared tool executor, and the app guide. The tools themselves belong to the
// automation subsystems; the assistant reaches them only through `AssistantTools`.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "net/net.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::ai_assistant {

// ---- settings (ai-assistant-settings.json) ----

enum class ReasoningEffort : std::uint8_t { kLow = 0, kMedium = 1, kHigh = 2, kMax = 3 };
std::string_view reasoning_effort_name(ReasoningEffort effort);
std::optional<ReasoningEffort> reasoning_effort_from_name(std::string_view name);

struct ProviderConfig {
  std::string api_key;  // always the plain key in memory
  // The sealed key as stored when it did not open here (the key file gone or damaged): kept
  // in the file until the user enters a key again, and told to the window meanwhile.
  std::string unopened_key;
  std::optional<std::string> base_url;
  std::string model = "deepseek-flash";
  bool thinking_enabled = true;
  ReasoningEffort reasoning_effort = ReasoningEffort::kHigh;
};

struct AiAssistantConfig {
  std::uint32_t version = 1;
  bool enabled = false;
  std::string active_provider = "deepseek";
  bool allow_settings_diagnosis = true;
  bool sidebar_compact = false;
  std::map<std::string, ProviderConfig> providers;  // ordered by the ids' bytes
};

inline constexpr const char* kSettingsFileName = "ai-assistant-settings.json";

AiAssistantConfig default_ai_assistant_config();
void normalize_ai_assistant_config(AiAssistantConfig& config);
std::string normalize_provider_model(std::string_view provider, std::string_view model);
ProviderConfig resolve_provider_config(const AiAssistantConfig& config);
// Error: "AI_ASSISTANT_SETTINGS_READ_FAILED" or "AI_ASSISTANT_SETTINGS_INVALID". A sealed key
// that does not open here (a file copied from another account) loads as no key.
std::expected<AiAssistantConfig, std::string> load_ai_assistant_config(const std::string& dir);
// The same, but a settings file that is no settings file any more is set aside beside itself
// (as "ai-assistant-settings.json.damaged-<unix ms>") and the defaults load.
std::expected<AiAssistantConfig, std::string> load_ai_assistant_config_recovering(const std::string& dir);
// The file's text with every key sealed; error "AI_ASSISTANT_SETTINGS_SAVE_FAILED".
std::expected<std::string, std::string> serialize_ai_assistant_settings_file(const std::string& dir,
                                                                             const AiAssistantConfig& config);
// The public view: keys never leave, only whether one is set and its hint.
Json ai_assistant_settings_view(const AiAssistantConfig& config);
// At most the last four characters of a key, behind bullets; null for no key.
std::optional<std::string> api_key_hint(std::string_view key);

// ---- running turns ----

enum class TurnStopReason : std::uint8_t { kUserStopped = 0, kAccessChanged = 1, kAssistantDisabled = 2, kInterrupted = 3 };
std::string_view stop_code(TurnStopReason reason);
// The reason a stored stop code names; none for any other text.
std::optional<TurnStopReason> stop_reason_of(std::string_view code);

// One turn's stop channel: the first reason set stays; closing (the registration released)
// also wakes waiters. It doubles as the HTTP client's cancellation, so a stop ends a wait.
class StopChannel final : public net::Cancellation {
 public:
  std::optional<TurnStopReason> reason() const;
  bool closed() const;
  // False when a reason was already set.
  bool set_once(TurnStopReason reason);
  void close();
  std::unique_ptr<net::CancelWatch> watch(std::function<void()> wake) override;

 private:
  friend class StopWatch;
  mutable std::mutex mutex_;
  std::optional<TurnStopReason> reason_;
  bool closed_ = false;
  std::uint64_t next_waker_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

// The AI-access view a step reads: permission flags and the record filter as the
// automation configuration stores them.
struct AccessView {
  Json permissions = Json::object();
  Json record_filter = Json::object();
  Json record_query_limits = Json::object();
  std::vector<std::string> allowed_folders;
  bool restrict_file_access = false;
};

// What the assistant needs of the automation tools: their catalogue (the array `tools/list`
// answers), whether the current grants allow a tool, the access view, and one `tools/call`
// through the executor the MCP server shares. The automation subsystems install theirs.
// What a tool call answered: the JSON-RPC response as an outside agent gets it (none when
// the executor answered nothing) and whether it was refused for a missing AI access grant.
struct ToolReply {
  std::optional<Json> response;
  bool access_denied = false;
};

class AssistantTools {
 public:
  virtual ~AssistantTools() = default;
  virtual Json catalogue() = 0;
  virtual bool tool_allowed(const AccessView& view, const std::string& name) = 0;
  // Error: "TRANSFER_STATE_UNAVAILABLE" and the like.
  virtual std::expected<AccessView, std::string> access_view() = 0;
  // The JSON-RPC response to `request` ({"jsonrpc","id","method":"tools/call","params"}),
  // nothing when the executor answered nothing; an error text when the call could not be
  // run at all ("AI_ACTIVITY_UNAVAILABLE" and the like), which ends the turn's tool step.
  virtual std::expected<ToolReply, std::string> call(const Json& request) = 0;
};

// Time limits of a model call; the defaults are what users get.
struct ProviderLimits {
  std::chrono::milliseconds head_timeout{45000};
  std::chrono::milliseconds read_timeout{90000};
  std::chrono::milliseconds test_timeout{20000};
};

// The assistant's managed state: the registry of running turns (one per conversation), the
// tools it calls, the HTTP client and the model-call limits.
struct AiAssistantState {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<StopChannel>> turns;  // by conversation id
  std::shared_ptr<AssistantTools> tools;
  std::shared_ptr<net::HttpClient> http = std::make_shared<net::HttpClient>();
  ProviderLimits limits;
  // Serialises the settings file's writers with the preparation of turns, so a turn is
  // registered either before a disabling save (and stopped by it) or refused after it.
  std::mutex settings_lock;
};

// Error: "AI_ASSISTANT_STATE_UNAVAILABLE" or "AI_ASSISTANT_TURN_ALREADY_RUNNING".
std::expected<std::shared_ptr<StopChannel>, std::string> register_ai_assistant_turn(AiAssistantState& state,
                                                                                   const std::string& conversation_id);
void release_ai_assistant_turn(AiAssistantState& state, const std::string& conversation_id);
bool cancel_ai_assistant_turn(AiAssistantState& state, const std::string& conversation_id);
// The saving of AI-access grants calls this with kAccessChanged when they changed.
void stop_all_ai_assistant_turns(AiAssistantState& state, TurnStopReason reason);
// Exit and the clearing of every conversation: each turn interrupted, the registry emptied.
void shutdown_ai_assistant(AiAssistantState& state);

// Installs the executor the turns call tools through (replacing the built-in one).
void set_assistant_tools(AiAssistantState& state, std::shared_ptr<AssistantTools> tools);

// Registers the state. Limits can be shortened for tests through TESSMARK_TEST_AI_LIMITS_MS
// ("head,read,test" milliseconds).
void manage_ai_assistant(app::AppContext& context);
Result<void> register_ai_assistant_commands(commands::Dispatcher& dispatcher);

// ---- the app guide ----

// The `search_app_guide` tool: the guide entries that match the question (a failure text for
// arguments it does not take). Reads nothing but the built-in guide.
std::expected<Json, std::string> search_app_guide_result(const Json& arguments);

// The `get_settings_diagnosis` tool: the application's switches by feature area and the known
// conflicts between them, never a path, key, token, host, name or content. `access_info` gives
// the AI-access status view (its error text ends the call). Refused while the assistant's
// settings forbid it, whoever calls. Changes nothing.
using AccessInfoSource = std::function<std::expected<Json, std::string>()>;
// A failed diagnosis: the text the caller reads, and whether the assistant's settings refused it.
struct DiagnosisError {
  DiagnosisError(std::string text_, bool refused_ = false) : text(std::move(text_)), refused(refused_) {}
  std::string text;
  bool refused = false;
};
std::expected<Json, DiagnosisError> settings_diagnosis_result(app::AppContext& app, const Json& arguments,
                                                             const AccessInfoSource& access_info);

// ---- provider errors ----

// The user-facing text of a failed provider call: the key masked, advice for HTTP 401, 402
// and 429 (by the answer's status) naming the provider, long texts cut.
std::string describe_ai_provider_error(std::string_view provider, std::optional<long> http_status,
                                       std::string_view text, std::string_view api_key);

}  // namespace tessmark::ai_assistant
