// Automation workspace: the bodies of the 24 workspace tools through which an AI agent lists
// and reads records and changes their tags, favorites, pins and text, or adds new ones.
// Admission, receipts, the write context of a call and its audit belong to the executor.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

using automation::AiAccess;
using automation::ContentWorkspaces;
using automation::Permissions;
using automation::PrivateRecordsMode;
using automation::RecordQueryLimits;

// What one call works on. `in_assistant_call`: the in-app assistant's tool bridge is calling,
// which may run while `ai_enabled` is off.
struct WorkspaceCall {
  storage::StorageState& store;
  settings::SettingsStore& settings;
  const AiAccess& scope;
  bool in_assistant_call = false;
  // The executor's quit flag: long steps give up once it is set (null: never cancelled).
  const std::atomic<bool>* cancelled = nullptr;
  bool is_cancelled() const { return cancelled && cancelled->load(); }
};

// A tool's answer object, or its failure (the one error text the agent sees, and its kind).
using ToolAnswer = automation::ToolOutcome;

inline constexpr std::string_view kRecordUnavailable =
    "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
inline constexpr std::string_view kPermissionDenied = automation::kAccessDenied;


// Runs one workspace tool; writes run under the calling thread's AI write context.
ToolAnswer run_workspace_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);

// A write tool's answer as the agent may see it now: what it names is checked again, an answer
// naming something that left the scope is cut to its request id and status (a replayed one
// is refused then), and group, tag and cleanup answers are rebuilt from the store.
ToolAnswer scope_filter_tool_result(const WorkspaceCall& call, std::string_view name, const Json& arguments,
                                    const Json& result, bool replay);

// What the record filter of `scope` lets an agent see, every kind counted as if granted:
// {images, paste, references, timeline: {images, paste, references}, referenceFolders}.
// Reads only, in one transaction.
storage::StorageResult<Json> ai_record_counts(storage::StorageState& store, AiAccess scope);

}  // namespace tessmark::automation::workspace
