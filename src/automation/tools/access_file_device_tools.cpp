// The tools this folder owns: get_ai_access and find_files, with the path rule every file
// tool shares (the device-transfer tools are transfer_tools.cpp).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ai_assistant/ai_assistant.h"
#include "app/app_context.h"
#include "automation/tools/tools_internal.h"
#include "platform/file_facts.h"
#include "records/record_ai.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::automation {

namespace {

namespace fs = std::filesystem;

// Answers two read-only agent calls, one reporting the caller's access and one searching a
// directory by file name, and holds the path check used for agent file access. A path passes
// through two stages: resolve_ai_path makes it canonical and tests it against the data directory
// and the allowed folders, then check_linked_records asks the record store whether the file may be
// used. Both stages share a PathScope built once per call. resolve_agent_file runs both stages for
// a single path, while the public resolve_ai_path runs the first alone. Refusals travel back as
// unexpected values.
ToolOutcome fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_empty_object(const Json& arguments) { return arguments.is_object() && arguments.empty(); }

// The assistant's own switch; settings that cannot be read never stop an agent from asking.
bool settings_diagnosis_allowed() {
  auto config = ai_assistant::load_ai_assistant_config(settings::config_dir_resolve());
  return !config || config->allow_settings_diagnosis;
}

// Excluded tags and folders are reported as counts, so the reply carries neither tag ids nor
// folder paths. An unset time bound becomes JSON null.
ToolOutcome get_ai_access(const ToolCall& call) {
  if (!is_empty_object(call.arguments)) return fail("get_ai_access takes no arguments");
  const RecordFilter& f = call.access.record_filter;
  // The id "system:sync-only" is not counted: a filter holding it and two other ids reports 2.
  const auto tag_count = std::count_if(f.excluded_tag_ids.begin(), f.excluded_tag_ids.end(),
                                       [](const std::string& id) { return id != "system:sync-only"; });
  const bool redact = f.private_records == PrivateRecordsMode::kRedact;
  return Json{
      {"integrationVersion", kIntegrationVersion},
      {"appVersion", kIntegrationVersion},
      {"permissions", permissions_to_json(call.access.permissions)},
      {"allowSettingsDiagnosis", settings_diagnosis_allowed()},
      {"workspaceWrites", "authorized-with-local-review"},
      {"recordFilter",
       {{"privateRecordsExcluded", !redact},
        {"privateRecords", redact ? "redact" : "exclude"},
        {"privateRecordAccess",
         "Redact allows only validated text with [REDACTED] placeholders and requires workspace text permission. "
         "Private images, paths, versions, tags, groups and mutations remain unavailable. Missing or stale detection "
         "stays excluded. Search and pagination use redacted text. Never infer a missing value."},
        {"excludeFavorites", f.exclude_favorites},
        {"excludeGrouped", f.exclude_grouped},
        {"excludeArchived", f.exclude_archived},
        {"excludedTagCount", tag_count},
        {"excludedReferenceFolderCount", f.excluded_reference_folders.size()},
        {"referenceFolderScope", "direct-parent; subfolders are separate; references only"},
        {"fromMs", f.from_ms ? Json(*f.from_ms) : Json()},
        {"toMs", f.to_ms ? Json(*f.to_ms) : Json()},
        {"timeRange", "[fromMs,toMs)"},
        {"timeFields", {{"ocr", "timestamp_ms"}, {"paste", "modified_at_ms"}, {"path_ref", "created_at_ms"}}},
        {"editableByAi", false}}},
      {"recordQueryLimits", record_query_limits_to_json(call.access.record_query_limits)}};
}

// Checks the keys of a transfer argument object; the values are the tools' business.
std::expected<void, std::string> check_keys(const Json& arguments, const char* record,
                                            std::initializer_list<const char*> keys,
                                            std::initializer_list<const char*> required) {
  // The checks run in a fixed order, so an object with both an unknown and a missing key reports
  // the unknown one.
  if (!arguments.is_object()) return std::unexpected(std::string("Invalid arguments: invalid type, expected struct ") + record);
  for (const auto& [key, value] : arguments.items())
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
      return std::unexpected("Invalid arguments: unknown field `" + key + "`");
  // A required key set to null counts as missing. The contains test comes first because operator[]
  // on a const object needs the key to exist.
  for (const char* key : required)
    if (!arguments.contains(key) || arguments[key].is_null())
      return std::unexpected(std::string("Invalid arguments: missing field `") + key + "`");
  return {};
}

// ---- file access: which paths an agent may use ----

// Whether `path` lies at or under `folder`, component by component (case-sensitive, as
// Linux names are); both canonical.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Comparing whole components keeps /data/app2 outside /data/app, which a plain text prefix test
  // would let in.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Holds both kinds of folder in canonical form, so they can be compared with canonical paths
// directly.
struct PathScope {
  // While this is empty, resolve_ai_path refuses every path.
  std::optional<fs::path> data_dir;      // canonical
  // With restriction on, an empty list refuses everything outside the data directory.
  std::vector<fs::path> allowed_folders;  // canonical; missing folders left out
};

// A folder that cannot be made canonical is dropped, which narrows what the agent may use and
// never widens it.
PathScope path_scope(const AiAccess& access, const std::optional<std::string>& data_dir) {
  PathScope scope;
  if (data_dir)
    if (auto canonical = platform::canonical_path(*data_dir)) scope.data_dir = *canonical;
  for (const std::string& folder : access.allowed_folders)
    if (auto canonical = platform::canonical_path(folder)) scope.allowed_folders.emplace_back(*canonical);
  return scope;
}

// The store's directory takes precedence; the app's own is the fallback when the store supplied
// none.
PathScope path_scope(app::AppContext& app, const AiAccess& access) {
  std::optional<std::string> dir;
  if (auto store = app.try_state<storage::StorageState>()) dir = store->data_dir();
  if (!dir && !app.data_dir().empty()) dir = app.data_dir();
  return path_scope(access, dir);
}

PathScope path_scope(const ToolCall& call) { return path_scope(call.app, call.access); }


// The canonical path when an agent may use it. Inside the data directory only `assets`
// is open (never the database, settings or keys); elsewhere, with restrictFileAccess on,
// only the allowed folders.
std::expected<std::string, ToolError> resolve_ai_path(const AiAccess& access, const PathScope& scope,
                                                        const std::string& text, bool& is_folder) {
  // A relative path would depend on the process's working directory. A NUL byte would end the path
  // early in system calls, so the path checked and the path opened could differ.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    return std::unexpected(std::string("Use an absolute path on the computer running Tessmark"));
  // Everything below judges and returns the canonical path, not the text the agent sent.
  auto canonical = platform::canonical_path(text);
  if (!canonical) return std::unexpected(std::string("File or directory is unavailable"));
  const fs::path path(*canonical);
  // Set before the access tests, so it can be true for a path that is then refused; read it only
  // after success. If the facts cannot be read it is false.
  auto facts = platform::path_facts(*canonical, false);
  is_folder = facts && facts->type == platform::FileType::kDirectory;
  // Without a known data directory, internal files cannot be told from others, so nothing passes,
  // even with restriction off.
  if (!scope.data_dir) return std::unexpected(std::string("Data directory unavailable"));
  const Permissions& p = access.permissions;
  const bool any_kind = p.images || p.paste || p.references;
  // This test comes before the allowed folders and both outcomes return, so allowing a parent of
  // the data directory does not open the data directory.
  if (is_within(path, *scope.data_dir)) {
    // For data directory /d, /d/assets/a.png starts with "assets" and goes on, while /d itself
    // gives "." and is refused.
    const fs::path relative = path.lexically_relative(*scope.data_dir);
    if (relative.empty() || *relative.begin() != "assets")
      return std::unexpected(std::string("Tessmark internal data files are not accessible through MCP"));
    // Any one workspace permission is enough at this stage; the record check applies the finer
    // rule.
    if (!any_kind) return std::unexpected(access_denied("AI permission denied for workspace files"));
    return *canonical;
  }
  if (access.restrict_file_access &&
      std::none_of(scope.allowed_folders.begin(), scope.allowed_folders.end(),
                   [&](const fs::path& folder) { return is_within(path, folder); }))
    return std::unexpected(std::string("Path is outside the folders allowed in Tessmark > AI access"));
  return *canonical;
}

// The path below the data directory as asset rows store it, for files inside it.
std::optional<std::string> managed_path_of(const PathScope& scope, const std::string& canonical) {
  // For data directory /d, /d/assets/a.png becomes assets/a.png.
  if (!scope.data_dir || !is_within(canonical, *scope.data_dir)) return std::nullopt;
  return fs::path(canonical).lexically_relative(*scope.data_dir).generic_string();
}

// A file the history knows is usable only while one of its records is visible.
std::expected<void, std::string> check_linked_records(app::AppContext& app, const AiAccess& access,
                                                      const PathScope& paths, const std::string& canonical) {
  auto store = app.try_state<storage::StorageState>();
  if (!store) return {};
  const Permissions& p = access.permissions;
  const records::AiRecordScope scope = ai_record_scope(access);
  // The lookup gets both the absolute path and the data-directory form, since a record may know
  // the file by either.
  auto linked = records::ai_file_visibility(*store, scope, canonical, managed_path_of(paths, canonical), p.images, p.paste, p.references);
  // A failed lookup refuses the file instead of letting it through.
  if (!linked) return std::unexpected(linked.error().display());
  if (*linked == records::AiFileVisibility::kRefused) return std::unexpected(std::string("数据格式错误：AI permission denied for this file's records"));
  return {};
}

// Used for both the search text and the file names; converting one side differently would break
// matching.
std::string lower_text(std::string_view text) { return ascii_lower(utf8_lossy(text)); }

// Walks the tree with an explicit stack and gathers every match before sorting, so the limit keeps
// the newest files and not the first ones met.
ToolOutcome find_files(const ToolCall& call) {
  const Json& a = call.arguments;
  if (auto keys = check_keys(a, "FindArgs", {"directory", "nameContains", "recursive", "limit"}, {"directory"}); !keys)
    return fail(keys.error());
  // Types are checked before value() and get(), which throw on a mismatch. A null limit is
  // accepted, but a null nameContains is not.
  if (!a["directory"].is_string() || (a.contains("nameContains") && !a["nameContains"].is_string()) ||
      (a.contains("recursive") && !a["recursive"].is_boolean()) ||
      (a.contains("limit") && !a["limit"].is_null() && !a["limit"].is_number_integer()))
    return fail("Invalid arguments: invalid type in struct FindArgs");
  const std::string needle_text = a.value("nameContains", std::string());
  const bool recursive = a.value("recursive", false);
  const std::int64_t limit = a.contains("limit") && !a["limit"].is_null() ? a["limit"].get<std::int64_t>() : 30;
  // The name length is counted in bytes. An integer too large for int64 turns negative in the
  // conversion and fails the lower bound.
  if (limit < 1 || limit > 100 || needle_text.size() > 1024) return fail("Invalid search limit or name");

  const PathScope scope = path_scope(call);
  bool is_folder = false;
  auto root = resolve_ai_path(call.access, scope, a["directory"].get<std::string>(), is_folder);
  if (!root) return std::unexpected(root.error());
  if (!is_folder) return fail("Choose a directory");

  const std::string needle = lower_text(needle_text);
  // The modified field is in milliseconds since 1970.
  struct Found {
    std::string path, name;
    std::uint64_t size, modified;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::string, int>> stack = {{*root, 0}};
  std::size_t entries_read = 0, unreadable = 0;
  bool truncated = false;
  // Setting truncated also ends the walk: folders still on the stack are not opened.
  while (!stack.empty() && !truncated) {
    // Copied, not referenced, because pop_back destroys the element.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
      ++unreadable;
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        ++unreadable;
        break;
      }
      // The count runs over the whole walk and includes links and names that do not match. Entry
      // 10,001 stops the search.
      if (++entries_read > 10'000) {
        truncated = true;
        break;
      }
      std::error_code status_error;
      const fs::file_status status = it->symlink_status(status_error);
      if (status_error) {
        ++unreadable;
        continue;
      }
      // Skipping links keeps the walk from looping or leaving the tree; symlink_status is used
      // because status would follow them.
      if (fs::is_symlink(status)) continue;
      const std::string entry_path = it->path().string();
      bool entry_is_folder = false;
      if (fs::is_directory(status)) {
        if (!recursive) continue;
        // Refused folders are not entered. A search started above the data directory therefore
        // stops at it and does not reach assets; it has to start inside assets.
        if (!resolve_ai_path(call.access, scope, entry_path, entry_is_folder)) continue;
        // The root has depth 0, so folders at depth 12 are still read but their subfolders are
        // not.
        if (depth < 12) stack.emplace_back(entry_path, depth + 1);
        else truncated = true;
        continue;
      }
      const std::string name = utf8_lossy(it->path().filename().string());
      // The cheap name test runs before the path and record checks. An empty needle is found at
      // position 0, so it matches every name.
      if (lower_text(name).find(needle) == std::string::npos) continue;
      auto canonical = resolve_ai_path(call.access, scope, entry_path, entry_is_folder);
      // Files refused here are left out without being counted as unreadable.
      if (!canonical || !check_linked_records(call.app, call.access, scope, *canonical)) continue;
      auto facts = platform::path_facts(*canonical, true);
      if (!facts) {
        ++unreadable;
        continue;
      }
      // Times before 1970 become 0; cast to unsigned, a negative value would turn huge and sort as
      // newest.
      found.push_back({*canonical, name, static_cast<std::uint64_t>(facts->size),
                       facts->modified_sec < 0 ? 0 : static_cast<std::uint64_t>(facts->modified_sec) * 1000});
    }
  }
  // Equal times fall back to the path, which keeps the order stable between calls.
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
    return x.modified != y.modified ? x.modified > y.modified : x.path < y.path;
  });
  if (found.size() > static_cast<std::size_t>(limit)) {
    found.resize(static_cast<std::size_t>(limit));
    truncated = true;
  }
  Json files = Json::array();
  for (const Found& f : found)
    files.push_back({{"path", f.path}, {"name", f.name}, {"size", f.size}, {"modified", f.modified}});
  return Json{{"files", std::move(files)}, {"truncated", truncated}, {"unreadableEntries", unreadable}};
}

}  // namespace

records::AiRecordScope ai_record_scope(const AiAccess& access) {
  const RecordFilter& f = access.record_filter;
  records::AiRecordScope scope;
  // Set whatever private_records says, so redact mode does not open private records through this
  // scope.
  scope.exclude_private = true;
  scope.exclude_favorites = f.exclude_favorites;
  scope.exclude_grouped = f.exclude_grouped;
  scope.exclude_archived = f.exclude_archived;
  scope.excluded_tag_ids = f.excluded_tag_ids;
  scope.excluded_reference_folders = f.excluded_reference_folders;
  scope.from_ms = f.from_ms;
  scope.to_ms = f.to_ms;
  return scope;
}

// Applies the path rule alone, without the record check, and accepts files and folders alike.
std::expected<std::string, ToolError> resolve_ai_path(const AiAccess& access, const std::optional<std::string>& data_dir,
                                                      const std::string& text) {
  bool is_folder = false;
  return resolve_ai_path(access, path_scope(access, data_dir), text, is_folder);
}

std::expected<std::string, ToolError> resolve_agent_file(app::AppContext& app, const AiAccess& access,
                                                         const std::string& text) {
  const PathScope scope = path_scope(app, access);
  bool is_folder = false;
  auto canonical = resolve_ai_path(access, scope, text, is_folder);
  if (!canonical) return canonical;
  // Runs second because the lookup needs the canonical path.
  if (auto linked = check_linked_records(app, access, scope, *canonical); !linked) return std::unexpected(linked.error());
  return canonical;
}

// The names must match the catalogue's, where find_tool_descriptor compares them exactly.
void register_access_file_device_tools(app::AppContext& app) {
  (void)register_tool(app, "get_ai_access", ToolEntry{get_ai_access, {}});
  (void)register_tool(app, "find_files", ToolEntry{find_files, {}});
  register_transfer_tools(app);
}

}  // namespace tessmark::automation
