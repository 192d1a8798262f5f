// Automation workspace: the bodies of the 24 workspace tools through which an AI agent lists
// and reads records and changes their tags, favorites, pins and text, or adds new ones.
// Admission, receipts, the write context of a call and its audit belong to the executor.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation_workspace {

struct ContentWorkspaces {
  bool images = false;
  bool paste = false;
};

struct ActionPermissions {
  bool create_records = false, edit_text = false, remove_tags = false, remove_favorites = false,
       manage_groups = false, manage_pins = false, suggest_cleanup = false;
};

struct Permissions {
  bool images = false, paste = false, references = false, transfer = false, groups = false, tags = false,
       favorites = false;
  ContentWorkspaces read_text;
  bool read_notes = false;
  ContentWorkspaces image_paths;
  ActionPermissions actions;
};

struct RecordFilter {
  std::string private_records = "exclude";  // "exclude" or "redact"
  bool exclude_favorites = false, exclude_grouped = false, exclude_archived = false;
  std::vector<std::string> excluded_tag_ids;
  std::vector<std::string> excluded_reference_folders;  // folder keys
  std::optional<std::int64_t> from_ms, to_ms;
};

struct RecordQueryLimits {
  std::uint32_t images = 20, paste = 20, references = 20;
};

// The call's copy of the AI access configuration. Stand-in until the executor hands its
// own snapshot; the tools read only these members.
struct WorkspaceScope {
  bool ai_enabled = false;
  Permissions permissions;
  RecordFilter record_filter;
  RecordQueryLimits record_query_limits;
};

// What one call works on. `in_assistant_call`: the in-app assistant's tool bridge is calling,
// which may run while `ai_enabled` is off.
struct WorkspaceCall {
  storage::StorageState& store;
  settings::SettingsStore& settings;
  const WorkspaceScope& scope;
  bool in_assistant_call = false;
};

// A tool's answer object, or the one error text the agent sees.
using ToolAnswer = std::expected<Json, std::string>;

inline constexpr std::string_view kRecordUnavailable =
    "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
inline constexpr std::string_view kPermissionDenied =
    "AI permission denied. Enable the corresponding checkbox in Tessmark > AI access; AI cannot change permissions.";

bool is_workspace_tool(std::string_view name);
bool is_read_only_workspace_tool(std::string_view name);
// Whether the grants admit the tool (case-sensitive names).
bool tool_allowed(std::string_view name, const Permissions& permissions);

// Runs one workspace tool; writes run under the calling thread's AI write context.
ToolAnswer run_workspace_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);

// A write tool's answer as the agent may see it now: what it names is checked again, an answer
// naming something that left the scope is cut to its request id and status (a replayed one
// is refused then), and group, tag and cleanup answers are rebuilt from the store.
ToolAnswer scope_filter_tool_result(const WorkspaceCall& call, std::string_view name, const Json& arguments,
                                    const Json& result, bool replay);

// The predicate over alias `r` admitting the records of `kind` that the record filter lets
// AI clients see; appends its bound values to `values`.
std::string automation_record_filter_sql(const WorkspaceScope& scope, storage::RecordKind kind,
                                         storage::SqlValues& values, bool exclude_private);
// Whether one record lies inside the scope (its kind granted and the filter passing it,
// private records excluded).
storage::StorageResult<bool> record_visible_to_ai(storage::Connection& conn, const WorkspaceScope& scope,
                                                  storage::RecordKind kind, const std::string& record_id);

}  // namespace tessmark::automation_workspace
