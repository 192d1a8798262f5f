// What the AI access settings let an agent see, counted for the settings view: records per
// kind, their spread over local days and the path references' spread over folders, all
// from one read transaction and through the same filter predicate the tools use.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "automation/workspace/workspace_internal.h"
#include "privacy_management/privacy_management.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

constexpr std::string_view kReceivedFolder = "tessmark:received/";

struct KindSummary {
  RecordKind kind;
  const char* key;
};
constexpr std::array<KindSummary, 3> kKinds = {{
    {RecordKind::kOcr, "images"},
    {RecordKind::kPaste, "paste"},
    {RecordKind::kPathRef, "references"},
}};

// Everything up to and including the last "/"; "" for a path without one.
std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

records::AiRecordScope filter_of(const AiAccess& scope, bool exclude_private) {
  records::AiRecordScope filter = automation::ai_record_scope(scope);
  filter.exclude_private = exclude_private;
  return filter;
}

// The days of the private records an agent sees concealed: only in "redact" mode with the
// kind's text grant on, and only those whose concealed text exists. A path reference has no
// text to conceal.
StorageResult<std::vector<std::string>> redacted_private_record_days(Connection& conn, const AiAccess& scope,
                                                                     RecordKind kind) {
  std::vector<std::string> days;
  const Permissions& p = scope.permissions;
  if (scope.record_filter.private_records != PrivateRecordsMode::kRedact || !kind_granted(p, kind) ||
      !content_granted(p.read_text, kind))
    return days;
  auto rows = records::ai_filtered_private_records(conn, kind, filter_of(scope, false));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto concealed = privacy_management::privacy_redacted_record_text(conn, kind, row.id);
    if (!concealed) return std::unexpected(concealed.error());
    if (*concealed && row.date) days.push_back(*row.date);
  }
  return days;
}

Json day_entries(const std::vector<records::AiDayCount>& rows, const std::vector<std::string>& redacted) {
  std::vector<records::AiDayCount> days = rows;
  for (const std::string& day : redacted) {
    auto it = std::find_if(days.begin(), days.end(), [&](const records::AiDayCount& d) { return d.date == day; });
    if (it != days.end()) ++it->count;
    else days.push_back({day, 1});
  }
  std::stable_sort(days.begin(), days.end(),
                   [](const records::AiDayCount& a, const records::AiDayCount& b) { return a.date < b.date; });
  Json out = Json::array();
  for (const auto& d : days) out.push_back(Json{{"date", d.date}, {"count", d.count}});
  return out;
}

StorageResult<Json> ai_visibility_summary(Connection& conn, const AiAccess& scope) {
  AiAccess undated = scope;  // the timeline shows every day, whatever the window
  undated.record_filter.from_ms.reset();
  undated.record_filter.to_ms.reset();
  Json summary = Json::object();
  Json timeline = Json::object();
  for (const auto& [kind, key] : kKinds) {
    std::int64_t count = 0;
    std::vector<records::AiDayCount> days;
    if (kind_granted(scope.permissions, kind)) {
      auto n = records::ai_filtered_record_count(conn, kind, filter_of(scope, true));
      if (!n) return std::unexpected(n.error());
      count = *n;
      auto d = records::ai_filtered_record_days(conn, kind, filter_of(undated, true));
      if (!d) return std::unexpected(d.error());
      days = std::move(*d);
    }
    auto redacted = redacted_private_record_days(conn, scope, kind);
    if (!redacted) return std::unexpected(redacted.error());
    summary[key] = count + static_cast<std::int64_t>(redacted->size());
    auto redacted_undated = redacted_private_record_days(conn, undated, kind);
    if (!redacted_undated) return std::unexpected(redacted_undated.error());
    timeline[key] = day_entries(days, *redacted_undated);
  }
  summary["timeline"] = std::move(timeline);

  // Excluded folders still show, with what they hold, so the user sees what the exclusion hides.
  AiAccess all_folders = scope;
  all_folders.record_filter.excluded_reference_folders.clear();
  std::map<std::string, std::int64_t> totals;  // byte order
  std::set<std::string> received_members;
  if (kind_granted(scope.permissions, RecordKind::kPathRef)) {
    auto rows = records::ai_filtered_reference_paths(conn, filter_of(all_folders, true));
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      std::string key = folder_of(row.original_path);
      if (row.received) {
        received_members.insert(key);
        key = kReceivedFolder;
      }
      totals[key] += row.count;
    }
  }
  Json folders = Json::array();
  for (const auto& [path, count] : totals) {
    Json entry{{"path", path}, {"count", count}};
    if (path == kReceivedFolder) {
      entry["members"] = Json::array();
      for (const std::string& member : received_members) entry["members"].push_back(member);
    }
    folders.push_back(std::move(entry));
  }
  summary["referenceFolders"] = std::move(folders);
  return summary;
}

}  // namespace

StorageResult<Json> ai_record_counts(storage::StorageState& store, AiAccess scope) {
  // Every kind is counted, granted or not, so the user sees what the filter alone admits.
  scope.permissions.images = scope.permissions.paste = scope.permissions.references = true;
  Json summary;
  auto done = records::record_read_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    auto computed = ai_visibility_summary(conn, scope);
    if (!computed) return std::unexpected(computed.error());
    summary = std::move(*computed);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return summary;
}

}  // namespace tessmark::automation::workspace
