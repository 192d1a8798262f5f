// Which tags a list can filter by (per kind and list scope) and how many live records of
// each kind carry or satisfy each tag. Both read inside one transaction; the system tags'
// predicates are the record filter's own, so offered filters always match something.
#include <array>
#include <map>

#include "commands/commands.h"
#include "record_tags/record_tags_internal.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::record_tags {
namespace {

using commands::CommandResult;
using commands::Invocation;

// The virtual system tags in the order they are offered and counted.
constexpr std::array<std::string_view, 8> kVirtualTags = {
    "system:archive", "system:paste-versions", "system:note",  "system:ai-cleanup",
    "system:sync",    "system:transfer",       "system:group", "system:clipboard"};
constexpr std::array<std::string_view, 9> kSummaryTags = {
    "system:private",  "system:archive", "system:ai-cleanup", "system:note",     "system:paste-versions",
    "system:sync",     "system:transfer", "system:group",     "system:clipboard"};

std::string live_condition(RecordKind kind) { return kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1 = 1"; }

std::string virtual_predicate(RecordKind kind, std::string_view id) {
  storage::SqlValues unused;
  return storage::record_filter_sql(kind, "r", {std::string(id)}, unused).value_or("0");
}

std::string scope_condition(RecordKind kind, FilterTagScope scope) {
  const std::string favorite =
      "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";
  std::string c = live_condition(kind);
  switch (scope) {
    case FilterTagScope::kActive: return c + " AND " + storage::record_scope_sql(kind, "r");
    case FilterTagScope::kAll: return c;
    case FilterTagScope::kFavorites: return c + " AND " + favorite;
    case FilterTagScope::kActiveFavorites: return c + " AND " + storage::record_scope_sql(kind, "r") + " AND " + favorite;
    case FilterTagScope::kArchive: return c + " AND r.archived_month IS NOT NULL";
  }
  return c;
}

Json zero_counts() { return {{"ocr", 0}, {"paste", 0}, {"path_ref", 0}}; }

CommandResult get_available_filter_tags(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(scope_text, inv.arg<std::string>("scope"));
  auto scope = filter_tag_scope_from_text(scope_text);
  if (!scope)
    return commands::error_text("invalid args `scope` for command `" + inv.command() + "`: unknown variant `" +
                                scope_text +
                                "`, expected one of `active`, `all`, `favorites`, `active_favorites`, `archive`");
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    return storage::storage_read_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      auto ids = available_filter_tags(conn, kind, *scope);
      if (!ids) return std::unexpected(ids.error());
      Json out = Json::array();
      for (const auto& id : *ids) out.push_back(id);
      return out;
    });
  });
}

CommandResult get_tag_usage_summary(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    return storage::storage_read_transaction(*store, [](Connection& conn) { return tag_usage_summary(conn); });
  });
}

}  // namespace

std::optional<FilterTagScope> filter_tag_scope_from_text(std::string_view text) {
  if (text == "active") return FilterTagScope::kActive;
  if (text == "all") return FilterTagScope::kAll;
  if (text == "favorites") return FilterTagScope::kFavorites;
  if (text == "active_favorites") return FilterTagScope::kActiveFavorites;
  if (text == "archive") return FilterTagScope::kArchive;
  return std::nullopt;
}

StorageResult<std::vector<std::string>> available_filter_tags(Connection& conn, RecordKind kind, FilterTagScope scope) {
  const auto& t = storage::record_kind_table(kind);
  const std::string table(t.record_table), key(t.key_column), condition = scope_condition(kind, scope);
  // Per tag, the first linked record in scope decides (through the link table's tag index),
  // instead of visiting every record of the scope.
  auto stored = conn.query_all("SELECT t.id FROM tags t WHERE EXISTS(SELECT 1 FROM " + std::string(t.tag_table) +
                                   " rt JOIN " + table + " r ON r." + key + " = rt." + key +
                                   " WHERE rt.tag_pk = t.tag_pk AND " + condition + ") ORDER BY t.id",
                               [](const storage::Row& r) { return r.get_text(0); });
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::string> out = std::move(*stored);
  for (std::string_view id : kVirtualTags) {
    auto any = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM " + table + " r WHERE " + condition +
                                              " AND (" + virtual_predicate(kind, id) + "))");
    if (!any) return std::unexpected(any.error());
    if (*any) out.emplace_back(id);
  }
  return out;
}

StorageResult<Json> tag_usage_summary(Connection& conn) {
  std::map<std::string, Json> summary;
  auto ids = conn.query_all("SELECT id FROM tags", [](const storage::Row& r) { return r.get_text(0); });
  if (!ids) return std::unexpected(ids.error());
  for (auto& id : *ids) summary.emplace(std::move(id), zero_counts());
  for (std::string_view id : kSummaryTags) summary.try_emplace(std::string(id), zero_counts());
  for (RecordKind kind : storage::kRecordKinds) {
    const std::string kind_key(storage::record_kind_text(kind));
    auto stored = records::tagged_record_counts(conn, kind);
    if (!stored) return std::unexpected(stored.error());
    for (const auto& row : *stored) {
      auto [it, fresh] = summary.try_emplace(row.tag_id, zero_counts());
      it->second[kind_key] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.count, 0));
    }
    for (std::string_view id : kSummaryTags) {
      if (id == storage::kSystemTagPrivate) continue;
      auto n = records::system_tag_record_count(conn, kind, id);
      if (!n) return std::unexpected(n.error());
      summary[std::string(id)][kind_key] = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
    }
  }
  Json out = Json::object();
  for (auto& [id, counts] : summary) out[id] = std::move(counts);
  return out;
}

Result<void> register_filter_tag_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "get_available_filter_tags", get_available_filter_tags,
                                          storage_task);
      !r)
    return r;
  return commands::register_command(dispatcher, "get_tag_usage_summary", get_tag_usage_summary, storage_task);
}

}  // namespace tessmark::record_tags
