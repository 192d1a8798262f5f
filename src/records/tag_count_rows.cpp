// Record counts behind the system tags of the tag choice list.
#include <optional>
#include <unordered_map>
#include <utility>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

StorageResult<std::int64_t> cleanup_suggested_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT count(*) FROM ai_cleanup_suggestions ac WHERE ac.state = 'suggested' AND "
      "((ac.kind = 'ocr' AND EXISTS(SELECT 1 FROM ocr_records o WHERE o.id = ac.record_id AND "
      "o.deleted_at_ms IS NULL)) OR (ac.kind = 'paste' AND EXISTS(SELECT 1 FROM paste_items p "
      "WHERE p.id = ac.record_id)))");
}

// Counted from the notes (one row per record and kind), each found among the key rows: a
// record has one exactly while it is live, and they are small where the records are not.
StorageResult<std::int64_t> noted_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT count(*) FROM record_notes rn CROSS JOIN record_list_keys k ON k.kind = rn.kind AND k.id = rn.record_id "
      "WHERE rn.content <> ''");
}

// From the versions' own index, not by probing every paste item.
StorageResult<std::int64_t> versioned_paste_text_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT count(*) FROM (SELECT DISTINCT item_pk FROM paste_text_versions) v CROSS JOIN paste_items p ON "
      "p.item_pk = v.item_pk WHERE p.kind = 'text'");
}

// The month tallies hold exactly the archived live records.
StorageResult<std::int64_t> archived_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>("SELECT COALESCE(sum(n), 0) FROM record_month_tallies");
}

StorageResult<std::unordered_map<std::int64_t, std::int64_t>> tag_link_counts(storage::Connection& conn) {
  auto rows = conn.query_all(
      "SELECT tag_pk, sum(n) FROM (SELECT tag_pk, n FROM record_tag_tallies UNION ALL SELECT l.tag_pk, count(*) "
      "FROM ocr_records r CROSS JOIN ocr_record_tags l ON l.record_pk = r.record_pk WHERE r.deleted_at_ms IS NOT NULL "
      "GROUP BY l.tag_pk) GROUP BY tag_pk",
      [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
        auto pk = r.get_i64(0);
        auto n = r.get_i64(1);
        if (!pk) return std::unexpected(pk.error());
        if (!n) return std::unexpected(n.error());
        return std::pair{*pk, *n};
      });
  if (!rows) return std::unexpected(rows.error());
  return std::unordered_map<std::int64_t, std::int64_t>(rows->begin(), rows->end());
}

namespace {

// The tallies of records naming a legacy group in their row, and of the other records in a
// content group (storage's record tallies).
constexpr std::string_view kLegacyGroupFacet = "legacy_group";
constexpr std::string_view kGroupMemberFacet = "group_member";

std::string live_sql(storage::RecordKind kind) {
  return kind == storage::RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1";
}

// Each system tag counted from its own small table or from the tallies, with the record
// filter's meaning; a tag not listed here is counted by scanning with the filter itself.
std::optional<std::string> system_tag_count_sql(storage::RecordKind kind, std::string_view id) {
  const auto& t = storage::record_kind_table(kind);
  const std::string k(t.text), table(t.record_table), live = live_sql(kind);
  if (id == "system:archive") return "SELECT COALESCE(sum(n), 0) FROM record_month_tallies WHERE kind = '" + k + "'";
  if (id == "system:sync" || id == "system:transfer" || id == "system:clipboard")
    return "SELECT COALESCE(sum(n), 0) FROM record_facet_tallies WHERE kind = '" + k + "' AND facet = '" +
           std::string(id) + "'";
  if (id == "system:note")
    return "SELECT count(*) FROM record_notes rn CROSS JOIN " + table + " r ON r.id = rn.record_id WHERE rn.kind = '" +
           k + "' AND rn.content <> '' AND " + live;
  if (id == "system:ai-cleanup") {
    if (kind == storage::RecordKind::kPathRef) return "SELECT 0";
    return "SELECT count(*) FROM (SELECT DISTINCT record_id FROM ai_cleanup_suggestions WHERE kind = '" + k +
           "' AND state = 'suggested') s CROSS JOIN " + table + " r ON r.id = s.record_id WHERE " + live;
  }
  if (id == "system:paste-versions") {
    if (kind != storage::RecordKind::kPaste) return "SELECT 0";
    return "SELECT count(*) FROM (SELECT DISTINCT item_pk FROM paste_text_versions) v CROSS JOIN paste_items r ON "
           "r.item_pk = v.item_pk WHERE r.kind = 'text'";
  }
  if (id == "system:group") {
    // In a content group, or naming a legacy group in the record row: two disjoint tallies.
    return "SELECT COALESCE(sum(n), 0) FROM record_facet_tallies WHERE kind = '" + k + "' AND facet IN ('" +
           std::string(kLegacyGroupFacet) + "', '" + std::string(kGroupMemberFacet) + "')";
  }
  return std::nullopt;
}

}  // namespace

StorageResult<std::vector<TagTallyRow>> tagged_record_counts(storage::Connection& conn, storage::RecordKind kind) {
  return conn.query_all(
      "SELECT t.id, c.n FROM record_tag_tallies c JOIN tags t ON t.tag_pk = c.tag_pk WHERE c.kind = ?1 AND c.n > 0",
      [](const storage::Row& r) -> StorageResult<TagTallyRow> {
        auto id = r.get_text(0);
        auto n = r.get_i64(1);
        if (!id) return std::unexpected(id.error());
        if (!n) return std::unexpected(n.error());
        return TagTallyRow{std::move(*id), *n};
      },
      storage::record_kind_text(kind));
}

StorageResult<std::int64_t> system_tag_record_count(storage::Connection& conn, storage::RecordKind kind,
                                                    std::string_view tag_id) {
  if (auto sql = system_tag_count_sql(kind, tag_id)) return conn.query_value<std::int64_t>(*sql);
  storage::SqlValues values;
  const auto filter = storage::record_filter_sql(kind, "r", {std::string(tag_id)}, values);
  std::string sql = "SELECT count(*) FROM " + std::string(storage::record_kind_table(kind).record_table) +
                    " r WHERE " + live_sql(kind) + " AND " + filter.value_or("0");
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  return stmt->row().get_i64(0);
}

}  // namespace tessmark::records
