// The export filter read from JSON, its check and SQL condition, and the two count commands
// (per kind and scope, and the whole filter's preview). Counts use the very condition that
// the export collects records with, so the numbers agree with what an export contains.
#include <array>

#include "content_browser/content_browser.h"  // the record kind decoder
#include "history_export/history_export.h"
#include "record_tags/record_tags.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::history_export {
namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;

constexpr std::size_t kMaxTagIds = 32;
// Measured in bytes of UTF-8, not characters; 256 bytes still pass.
constexpr std::size_t kMaxTagIdBytes = 256;

std::expected<ExportScope, std::string> scope_from_json(const Json& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected variant identifier");
  const std::string s = v.get<std::string>();
  if (s == "history") return ExportScope::kHistory;
  if (s == "favorites") return ExportScope::kFavorites;
  if (s == "archive") return ExportScope::kArchive;
  return std::unexpected("unknown variant `" + s + "`, expected one of `history`, `favorites`, `archive`");
}

// The column that the filter's time range is compared with, which differs by kind. The return
// after the switch covers a value outside the enumeration.
std::string_view time_column(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return "timestamp_ms";
    case RecordKind::kPaste: return "modified_at_ms";
    case RecordKind::kPathRef: return "created_at_ms";
  }
  return "timestamp_ms";
}

// The positions must match the numeric values of ExportScope, because
// get_history_export_availability uses one number both as the scope and as the index.
Json counts_json(const std::array<std::uint64_t, 3>& c) {
  return {{"history", c[0]}, {"favorites", c[1]}, {"archive", c[2]}};
}

// Reads the filter argument, refusing a key given twice inside it.
std::expected<ExportFilter, Json> count_filter_arg(Invocation& inv) {
  TRY_ARG(filter, inv.arg<ExportFilter>("filter"));
  if (auto repeated = inv.repeated_field("filter"))
    return std::unexpected(
        Json("invalid args `filter` for command `" + inv.command() + "`: " + *repeated));
  return filter;
}

// Validates, then runs `count` inside one read transaction so every number shares one snapshot.
CommandResult answer_counts(Invocation& inv, const ExportFilter& filter,
                            const std::function<StorageResult<Json>(storage::Connection&)>& count) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  return record_tags::answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    // Checked before the transaction opens, so an invalid filter never reaches the database.
    if (auto v = history_export_validate_filter(filter); !v) return std::unexpected(v.error());
    return storage::storage_read_transaction(*store, count);
  });
}

// Counts every kind in every scope. The filter's own kinds and scopes play no part, while its
// dates, tags and private setting do. A record that is both archived and a favorite is counted
// under both, so the three numbers may add up to more than the records there are.
CommandResult get_history_export_availability(Invocation& inv) {
  TRY_ARG(filter, count_filter_arg(inv));
  return answer_counts(inv, filter, [&](storage::Connection& conn) -> StorageResult<Json> {
    Json out = Json::object();
    for (RecordKind kind : storage::kRecordKinds) {
      std::array<std::uint64_t, 3> counts{};
      for (int scope = 0; scope < 3; ++scope) {
        ExportFilter one = filter;
        one.scopes = {static_cast<ExportScope>(scope)};
        auto n = export_count(conn, kind, one);
        if (!n) return std::unexpected(n.error());
        counts[static_cast<std::size_t>(scope)] = *n;
      }
      out[kind == RecordKind::kPathRef ? "pathRef" : std::string(storage::record_kind_text(kind))] = counts_json(counts);
    }
    return out;
  });
}

// Every kind gets its number, but only the selected ones enter the total: with counts of 5, 3 and
// 2 and the first two kinds selected, the total is 8.
CommandResult preview_history_export(Invocation& inv) {
  TRY_ARG(filter, count_filter_arg(inv));
  return answer_counts(inv, filter, [&](storage::Connection& conn) -> StorageResult<Json> {
    Json out = Json::object();
    std::uint64_t total = 0;
    for (RecordKind kind : storage::kRecordKinds) {
      auto n = export_count(conn, kind, filter);
      if (!n) return std::unexpected(n.error());
      out[kind == RecordKind::kPathRef ? "pathRef" : std::string(storage::record_kind_text(kind))] = *n;
      // A kind listed twice still counts once.
      if (std::find(filter.kinds.begin(), filter.kinds.end(), kind) != filter.kinds.end()) total += *n;
    }
    out["total"] = total;
    return out;
  });
}

}  // namespace

// `kinds` and `scopes` must be present, though they may be empty; the other fields are optional.
// The first error ends the reading, and unknown keys are ignored. Limits and date order are left
// to history_export_validate_filter.
std::expected<ExportFilter, std::string> export_filter_from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct ExportFilter");
  ExportFilter f;
  auto kinds = value.find("kinds");
  if (kinds == value.end()) return std::unexpected("missing field `kinds`");
  auto k = commands::decode_json<std::vector<RecordKind>>(*kinds);
  if (!k) return std::unexpected(k.error());
  f.kinds = std::move(*k);
  auto scopes = value.find("scopes");
  if (scopes == value.end()) return std::unexpected("missing field `scopes`");
  if (!scopes->is_array())
    return std::unexpected("invalid type: " + commands::json_type_name(*scopes) + ", expected a sequence");
  for (const auto& s : *scopes) {
    auto scope = scope_from_json(s);
    if (!scope) return std::unexpected(scope.error());
    f.scopes.push_back(*scope);
  }
  // Only an absent key is skipped here; a null goes to the decoder, unlike in the fields below.
  if (auto tags = value.find("tagIds"); tags != value.end()) {
    auto t = commands::decode_json<std::vector<std::string>>(*tags);
    if (!t) return std::unexpected(t.error());
    f.tag_ids = std::move(*t);
  }
  // Pairs each key with the field it fills, so both limits follow the same rules: absent or null
  // leaves that side of the range open.
  for (auto [key, target] : {std::pair{"startTimestamp", &f.start_timestamp}, {"endTimestamp", &f.end_timestamp}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    auto n = commands::decode_json<std::int64_t>(*it);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  if (auto it = value.find("includePrivate"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("invalid type: " + commands::json_type_name(*it) + ", expected a boolean");
    f.include_private = it->get<bool>();
  }
  return f;
}

StorageResult<void> history_export_validate_filter(const ExportFilter& filter) {
  if (filter.tag_ids.size() > kMaxTagIds) return storage::storage_fail(StorageError::invalid_data("导出标签筛选无效"));
  // Trimming serves only this test for blank ids; the id itself is used unchanged.
  for (const auto& id : filter.tag_ids)
    if (trim_unicode_white_space(id).empty() || id.size() > kMaxTagIdBytes)
      return storage::storage_fail(StorageError::invalid_data("导出标签筛选无效"));
  // Equal limits are allowed, since both ends are inclusive in the SQL and still select that one
  // millisecond.
  if (filter.start_timestamp && filter.end_timestamp && *filter.end_timestamp < *filter.start_timestamp)
    return storage::storage_fail(StorageError::invalid_data("导出开始日期不能晚于结束日期"));
  return {};
}

// Builds the text of a WHERE clause and the values for its placeholders. The caller must name the
// record table `r` and bind the values in the order given.
ExportCondition history_export_scope_condition(RecordKind kind, const ExportFilter& filter) {
  // json_type yields NULL when the key is absent. Without COALESCE, NOT would yield NULL too, and
  // records that were never favorites would drop out of the history scope. Zero or a value that is
  // not an integer does not make a favorite.
  const std::string favorite =
      "COALESCE((json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n    AND CAST(json_extract(r.unknown_json, "
      "'$.favoriteAtMs') AS INTEGER) > 0), 0)";
  auto has = [&](ExportScope s) { return std::find(filter.scopes.begin(), filter.scopes.end(), s) != filter.scopes.end(); };
  std::vector<std::string> scopes;
  // History excludes both archived records and favorites, but a favorite may also be archived.
  // Joining the scopes with OR still selects such a record once.
  if (has(ExportScope::kHistory)) scopes.push_back("(r.archived_month IS NULL AND NOT (" + favorite + "))");
  if (has(ExportScope::kFavorites)) scopes.push_back("(" + favorite + ")");
  if (has(ExportScope::kArchive)) scopes.push_back("r.archived_month IS NOT NULL");
  ExportCondition c;
  // No scope selects nothing: the constant 0 is false, and the conditions added with AND keep it
  // so.
  if (scopes.empty()) {
    c.sql = "0";
  } else {
    // AND binds tighter than OR, so without the parentheses the conditions added below would apply
    // only to the last scope.
    c.sql = "(";
    for (std::size_t i = 0; i < scopes.size(); ++i) c.sql += (i ? " OR " : "") + scopes[i];
    c.sql += ")";
  }
  if (kind == RecordKind::kOcr) c.sql += " AND r.deleted_at_ms IS NULL";
  const std::string column(time_column(kind));
  // Placeholders are matched by position, so each value must be added in the same order as its
  // "?": start, end, tags, then the private tag.
  if (filter.start_timestamp) {
    c.sql += " AND r." + column + " >= ?";
    c.values.emplace_back(*filter.start_timestamp);
  }
  if (filter.end_timestamp) {
    c.sql += " AND r." + column + " <= ?";
    c.values.emplace_back(*filter.end_timestamp);
  }
  if (auto tags = storage::record_filter_sql(kind, "r", filter.tag_ids, c.values)) c.sql += " AND " + *tags;
  // Private records are left out unless asked for, by negating the same tag condition that would
  // select them; it adds its own values after those above.
  if (!filter.include_private)
    if (auto tagged = storage::record_filter_sql(kind, "r", {std::string(storage::kSystemTagPrivate)}, c.values))
      c.sql += " AND NOT (" + *tagged + ")";
  return c;
}

// Three outcomes are kept apart: a failed query, a query without a row, and a negative number,
// which is refused because the unsigned cast would turn it into a huge count.
StorageResult<std::uint64_t> export_count(storage::Connection& conn, RecordKind kind, const ExportFilter& filter) {
  const ExportCondition c = history_export_scope_condition(kind, filter);
  auto stmt = conn.prepare("SELECT COUNT(*) FROM " + std::string(storage::record_kind_table(kind).record_table) +
                           " r WHERE " + c.sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, c.values); !b) return std::unexpected(b.error());
  auto n = stmt->read_one([](const storage::Row& row) { return row.get_i64(0); });
  if (!n) return std::unexpected(n.error());
  if (!*n) return storage::storage_fail(StorageError::sqlite("query returned no rows"));
  if (**n < 0) return storage::storage_fail(StorageError::integrity("导出条数不能为负数"));
  return static_cast<std::uint64_t>(**n);
}

// Registers the archive commands as well, so one call covers the whole export. The first failure
// is returned and the remaining commands are not registered.
Result<void> register_history_export_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "get_history_export_availability", get_history_export_availability,
                                          storage_task);
      !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "preview_history_export", preview_history_export, storage_task); !r)
    return r;
  return register_history_export_archive_commands(dispatcher);
}

}  // namespace tessmark::history_export
