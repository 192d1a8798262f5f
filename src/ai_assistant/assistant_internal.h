// Private to src/ai_assistant/: the provider client and the turn, as the assistant's files
// share them; the conversation store's names from storage.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai_assistant/ai_assistant.h"
#include "storage/conversations.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::ai_assistant {

std::string assistant_config_dir(app::AppContext& app);

// The guide tools' arguments: an object (null reads as empty) whose keys are among `keys` and
// whose values are strings or null (absent). Error: "Invalid arguments: ..." naming the fault.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> read_guide_tool_arguments(
    const Json& arguments, std::initializer_list<std::string_view> keys);
// Nothing for one of the guide's twelve categories (exact, case-sensitive), else the refusal.
std::optional<std::string> guide_category_error(std::string_view category);
std::string normalize_provider_id(std::string_view id);
std::expected<Json, std::string> apply_ai_assistant_settings_patch(AiAssistantState& state, app::AppContext& app,
                                                                   const Json& patch);

// The conversation store lives with the other tables, in storage.
using storage::StoredToolCall;
using storage::StoredNavTarget;
using storage::StoredToolTrace;
using storage::AiMessageRow;
using storage::NewAiMessage;
using storage::Conversation;
using storage::CreateConversation;
using storage::ConversationPatch;
using storage::AiToolResult;
using storage::AiStepRecord;
using storage::StoreResult;
using storage::ai_conversation_stats;
using storage::clear_ai_conversations;
using storage::delete_ai_conversation;
using storage::finish_ai_message;
using storage::insert_ai_conversation;
using storage::list_ai_conversations;
using storage::load_ai_conversation;
using storage::nav_targets_from_json;
using storage::operation_is_write;
using storage::persist_ai_step;
using storage::store_ai_message;
using storage::to_json;
using storage::tool_calls_from_json;
using storage::tool_traces_from_json;
using storage::update_ai_conversation;

// ---- the provider client ----

struct ImageAttachment {
  std::string mime_type, data;
  std::optional<std::string> name;
};
struct ChatMessage {
  enum class Role { kUser, kAssistant, kTool } role = Role::kUser;
  std::string text;
  std::optional<std::string> reasoning;       // assistant
  std::vector<StoredToolCall> tool_calls;     // assistant
  std::string call_id;                        // tool
  std::vector<ImageAttachment> images;        // user, tool
};
struct ToolDefinition {
  std::string name, description;
  Json schema;
};

struct ProviderTarget {
  std::string provider;
  ProviderConfig config;  // the effective model, thinking and effort
};

struct StreamedCompletion {
  std::string text;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<Json> usage;
  bool stopped = false;
};

// Called for each non-empty piece: kind "text" or "reasoning".
using DeltaSink = std::function<void(std::string_view kind, const std::string& piece)>;

std::expected<StreamedCompletion, std::string> stream_assistant_completion(
    const AiAssistantState& state, const ProviderTarget& target, const std::string& system_prompt,
    const std::vector<ChatMessage>& history, const std::vector<ToolDefinition>& tools,
    const std::shared_ptr<StopChannel>& stop, const DeltaSink& on_delta);

// Json {"ok","provider","model","latencyMs"} or an error text.
std::expected<Json, std::string> test_provider_connection(const AiAssistantState& state, const ProviderTarget& target);

// ---- a tool step as the user sees it ----

// What stands in when the executor answers a tool call with nothing.
Json empty_rpc_response();
// Links under a step: up to three from a guide search, or the AI access page for a call refused
// for a missing grant.
std::vector<StoredNavTarget> tool_result_nav_targets(const std::string& tool_name, const Json& structured, bool failed,
                                                     bool access_denied);
std::string tool_result_summary(const std::string& tool_name, const Json& structured, bool failed);
// Control characters dropped, then at most `max_chars` characters kept; nothing trimmed.
std::string sanitize_text_limited(std::string_view text, std::size_t max_chars);

// ---- a record image for vision models ----

inline constexpr std::uint32_t kVisionImageMaxSide = 1600;
inline constexpr std::uint64_t kVisionImageMaxBytes = 20u << 20;
struct VisionImage {
  ImageAttachment attachment;  // "image/png", Base64, "record_image.png"
  std::uint32_t width = 0, height = 0;
};
// The size after the 1600 px bound: unchanged within it, else scaled keeping the aspect.
std::pair<std::uint32_t, std::uint32_t> vision_image_size(std::uint32_t width, std::uint32_t height);
// Error: one of the five user-facing texts (unreadable, too large, unreadable data, not an
// image, PNG failed). The format is taken from the data, never from the name.
std::expected<VisionImage, std::string> load_vision_image(const std::string& path);

// ---- the turn ----

// The send command's body (after the argument decoding and the window check).
std::expected<Json, std::string> send_ai_assistant_message(const std::shared_ptr<AiAssistantState>& state,
                                                           app::AppContext& app, const Json& input);

// The tools before the application installs the automation executor: the app guide only.
std::shared_ptr<AssistantTools> guide_only_assistant_tools();

}  // namespace tessmark::ai_assistant
