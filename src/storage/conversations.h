// Storage: the assistant's conversations and messages.
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

// ---- the assistant's conversations and messages (ai_conversations.cpp) ----

// Stored message forms (compact JSON, keys in this order, absent optionals left out) ----

struct StoredToolCall {
  // call_id is the link between the assistant's request and its answer: StoredToolTrace and
  // AiToolResult carry a field of the same name.
  std::string call_id, fn_name;
  // Starts as an empty object, so a call whose arguments are never filled in still carries an
  // object.
  Json arguments = Json::object();
};
struct StoredNavTarget {
  std::string kind;
  std::optional<std::string> tab, subtab;
  std::string label;
  // Compares all four members, so the same place under another label is a different target, and an
  // absent tab is not equal to an empty one.
  bool operator==(const StoredNavTarget&) const = default;
};
struct StoredToolTrace {
  std::string call_id, tool_name, status;
  std::optional<std::string> summary, operation_id;
};

Json to_json(const StoredToolCall& call);
Json to_json(const StoredNavTarget& target);
Json to_json(const StoredToolTrace& trace);
// An empty optional and an empty vector are different answers, so test the optional before reading
// the list. The same holds for the two parsers below.
std::optional<std::vector<StoredToolCall>> tool_calls_from_json(const Json& value);
std::optional<std::vector<StoredNavTarget>> nav_targets_from_json(const Json& value);
std::optional<std::vector<StoredToolTrace>> tool_traces_from_json(const Json& value);

struct AiMessageRow {
  std::string id;
  // Position within the conversation; the message index sorts by ordinal first and by message_pk
  // where ordinals are equal.
  std::int64_t ordinal = 0;
  std::string role, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> tool_call_id, tool_name;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  // The table accepts streaming, completed, cancelled or error. A message still marked streaming
  // at the next open is turned into cancelled.
  std::string status;
  std::optional<std::string> error_message;
  std::optional<Json> usage;
  std::optional<std::string> model;
  std::int64_t created_at_ms = 0, updated_at_ms = 0;
};
Json to_json(const AiMessageRow& row);

// Holds what the caller decides about a message; the id, the ordinal and both times are not among
// the fields. Role and status have no default here, and an empty string in either fails the CHECK
// constraints of ai_assistant_messages.
struct NewAiMessage {
  std::string role, status, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> tool_call_id, tool_name;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::optional<std::string> error_message, model;
  std::optional<Json> usage;
};

// The conversation in its 13-key JSON form (`AiConversationRow`).
struct Conversation {
  Json row;
  std::vector<AiMessageRow> messages;
  // The reference points into `row`: it lasts only as long as this object and its id entry do. The
  // row must hold a string under "id".
  const std::string& id() const { return row["id"].get_ref<const std::string&>(); }
  // Returns a copy, unlike id(), so the result may outlive the conversation.
  std::string title() const { return row["title"].get<std::string>(); }
};

struct CreateConversation {
  std::optional<std::string> title;
  std::string provider;  // a normalised provider id
  std::string model, reasoning_effort;
  bool thinking_enabled = true;
  std::optional<bool> guide_only;
};
// Each field is optional so that "set to false" or "set to empty" can be told from "not
// mentioned". There is no provider field, so a patch cannot express a change of provider.
struct ConversationPatch {
  std::optional<std::string> title, model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> guide_only, pinned, archived;
};

using StoreResult = std::expected<Json, std::string>;  // errors are display texts

StoreResult insert_ai_conversation(storage::StorageState& store, const CreateConversation& input);
StoreResult update_ai_conversation(storage::StorageState& store, const std::string& id, const ConversationPatch& patch);
std::expected<Conversation, std::string> load_ai_conversation(storage::StorageState& store, const std::string& id);
StoreResult list_ai_conversations(storage::StorageState& store, std::int64_t limit, std::int64_t offset, bool archived);
StoreResult ai_conversation_stats(storage::StorageState& store);
StoreResult delete_ai_conversation(storage::StorageState& store, const std::string& id);
StoreResult clear_ai_conversations(storage::StorageState& store);
// The new message's id.
std::expected<std::string, std::string> store_ai_message(storage::StorageState& store, const std::string& conversation_id,
                                                         const NewAiMessage& message);
// The closing write of an assistant message: its tool calls and lists cleared.
std::expected<void, std::string> finish_ai_message(storage::StorageState& store, const std::string& message_id,
                                                   const std::string& content, const std::optional<std::string>& reasoning,
                                                   const std::string& status, const std::optional<std::string>& error,
                                                   const std::optional<Json>& usage);

struct AiToolResult {
  std::string call_id, tool_name, content;
};
// The input of persist_ai_step. message_id names the message to complete, and each entry of
// tool_results becomes a message of its own: a step with two results touches three message rows.
struct AiStepRecord {
  std::string message_id, conversation_id, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::vector<AiToolResult> tool_results;
  std::string access_scope;
  std::optional<Json> usage;
};
// Whether the executor recorded a writing AI operation under that id (a failed read: no).
bool operation_is_write(storage::StorageState& store, const std::string& operation_id);

// One transaction: the step's message completed and one tool message per result.
std::expected<void, std::string> persist_ai_step(storage::StorageState& store, const AiStepRecord& step);

}  // namespace tessmark::storage
