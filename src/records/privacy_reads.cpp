// The record reads of privacy batch checks (counts, candidate pages, one record's input) and
// of the private-record overview, timeline and list. Marks are written by the store
// (storage/storage.h); deciding what to write is privacy management's.
#include <array>

#include "records/record_privacy.h"
#include "records/records.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::Row;
using storage::StorageState;

namespace {

// The longest text a batch loads; a longer one is read as empty and flagged.
constexpr std::string_view kMaxTextBytes = "131072";

struct BatchParts {
  std::string_view table, key, tag_table, live, time, text;
};

BatchParts batch_parts(RecordKind kind) {
  if (kind == RecordKind::kPaste)
    return {"paste_items", "item_pk", "paste_item_tags", "1", "modified_at_ms", "COALESCE(r.text_content,'')"};
  return {"ocr_records", "record_pk", "ocr_record_tags", "r.deleted_at_ms IS NULL", "timestamp_ms", "r.result"};
}

std::string private_test(const BatchParts& p) {
  return "EXISTS(SELECT 1 FROM " + std::string(p.tag_table) + " rt JOIN tags t ON t.tag_pk=rt.tag_pk WHERE rt." +
         std::string(p.key) + "=r." + std::string(p.key) + " AND t.id='system:private')";
}

std::string_view scope_condition(PrivacyBatchScope scope) {
  switch (scope) {
    case PrivacyBatchScope::kHistory: return "r.archived_month IS NULL";
    case PrivacyBatchScope::kArchive: return "r.archived_month IS NOT NULL";
    case PrivacyBatchScope::kAll: break;
  }
  return "1";
}

std::uint64_t non_negative(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }

// The six waiting reasons, in the order the overview's expression lists them.
std::string review_pending_sql() {
  return "COALESCE(json_type(unknown_json,'$.privacyManagement.automatic')='true' AND "
         "json_extract(unknown_json,'$.privacyManagement.reason') IN ('unreadable','model_pending','batch_pending',"
         "'model_error','review_required','too_large'),0)";
}

const char* kPrivateRows =
    "SELECT 'ocr' kind,r.id,r.unknown_json FROM ocr_records r JOIN ocr_record_tags rt ON rt.record_pk=r.record_pk "
    "JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private' AND r.deleted_at_ms IS NULL"
    " UNION ALL SELECT 'paste',r.id,r.unknown_json FROM paste_items r JOIN paste_item_tags rt ON rt.item_pk=r.item_pk "
    "JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'"
    " UNION ALL SELECT 'path_ref',r.id,r.unknown_json FROM path_references r JOIN path_reference_tags rt ON "
    "rt.path_ref_pk=r.path_ref_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'";

// Private rows that are not waiting for review, with their mark time when it is a usable
// instant in [?1, ?2) and NULL otherwise.
std::string dated_rows_prefix() {
  return std::string("WITH private_rows AS (") + kPrivateRows +
         "), dated_private_rows AS (SELECT kind,id,unknown_json,"
         "CASE WHEN json_type(unknown_json,'$.privacyManagement.marked_at_ms')='integer' "
         "AND json_extract(unknown_json,'$.privacyManagement.marked_at_ms')>=?1 "
         "AND json_extract(unknown_json,'$.privacyManagement.marked_at_ms')<?2 "
         "THEN json_extract(unknown_json,'$.privacyManagement.marked_at_ms') ELSE NULL END AS marked_at_ms "
         "FROM private_rows WHERE NOT (" +
         review_pending_sql() + "))";
}

const char* kListFilter = "(?3=0 OR marked_at_ms IS NULL) AND (?4 IS NULL OR marked_at_ms>=?4) "
                          "AND (?5 IS NULL OR marked_at_ms<?5)";

}  // namespace

StorageResult<PrivacyBatchTally> privacy_batch_tally(StorageState& state, const PrivacyBatchRange& range) {
  return storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<PrivacyBatchTally> {
    PrivacyBatchTally tally;
    std::size_t slot = 0;
    for (RecordKind kind : {RecordKind::kOcr, RecordKind::kPaste}) {
      const BatchParts p = batch_parts(kind);
      const std::string table(p.table), key(p.key), tags(p.tag_table), live(p.live), time(p.time);
      if (!tally.has_private) {
        auto probe = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM tags t JOIN " + tags +
                                            " rt ON rt.tag_pk=t.tag_pk\nJOIN " + table + " r ON r." + key + "=rt." +
                                            key + " WHERE t.id='system:private' AND " + live + ")");
        if (!probe) return std::unexpected(probe.error());
        tally.has_private = *probe;
      }
      for (const char* side : {"IS NULL", "IS NOT NULL"}) {
        const std::string from = "FROM " + table + " r WHERE " + live + " AND r.archived_month " + side;
        auto available = conn.query_value<std::int64_t>("SELECT count(*) " + from);
        if (!available) return std::unexpected(available.error());
        auto matching = conn.query_value<std::int64_t>(
            "SELECT count(*) " + from + " AND (?1 IS NULL OR r." + time + ">=?1) AND (?2 IS NULL OR r." + time +
                "<?2) AND (?3 OR NOT " + private_test(p) + ")",
            range.start_ms, range.end_ms, range.include_private);
        if (!matching) return std::unexpected(matching.error());
        tally.available[slot] = non_negative(*available);
        tally.matching[slot] = non_negative(*matching);
        ++slot;
      }
    }
    return tally;
  });
}

StorageResult<std::int64_t> privacy_batch_key_bound(StorageState& state, RecordKind kind) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  const BatchParts p = batch_parts(kind);
  return guard->connection().query_value<std::int64_t>("SELECT COALESCE(max(" + std::string(p.key) + "),0) FROM " +
                                                       std::string(p.table));
}

StorageResult<std::vector<PrivacyBatchCandidate>> privacy_batch_candidates(StorageState& state, RecordKind kind,
                                                                           const PrivacyBatchRange& range,
                                                                           std::int64_t cursor, std::int64_t bound) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  const BatchParts p = batch_parts(kind);
  const std::string key(p.key), time(p.time);
  const std::string sql = "SELECT r." + key + ",r.id FROM " + std::string(p.table) + " r WHERE " + std::string(p.live) +
                          " AND r." + key + ">?1 AND r." + key + "<=?2 AND " + std::string(scope_condition(range.scope)) +
                          " AND (?3 IS NULL OR r." + time + ">=?3) AND (?4 IS NULL OR r." + time +
                          "<?4) AND (?5 OR NOT " + private_test(p) + ") ORDER BY r." + key + " LIMIT 64";
  return guard->connection().query_all(
      sql,
      [](const Row& r) -> StorageResult<PrivacyBatchCandidate> {
        auto pk = r.get_i64(0);
        if (!pk) return std::unexpected(pk.error());
        auto id = r.get_text(1);
        if (!id) return std::unexpected(id.error());
        return PrivacyBatchCandidate{*pk, std::move(*id)};
      },
      cursor, bound, range.start_ms, range.end_ms, range.include_private);
}

StorageResult<std::optional<PrivacyBatchInput>> privacy_batch_record_load(Connection& conn, RecordKind kind,
                                                                          std::int64_t pk, const std::string& id) {
  const BatchParts p = batch_parts(kind);
  const std::string text(p.text), bytes = "length(CAST(" + text + " AS BLOB))";
  const bool is_ocr = kind == RecordKind::kOcr;
  const std::string sql =
      "SELECT CASE WHEN " + bytes + ">" + std::string(kMaxTextBytes) + " THEN '' ELSE " + text + " END, " + bytes + ">" +
      std::string(kMaxTextBytes) + ", " + (is_ocr ? "COALESCE(r.ocr_status='incomplete',0)" : "0") + ", r." +
      std::string(p.time) + ", r.archived_month IS NOT NULL, " +
      (is_ocr ? "r.image_asset_file_pk" : "CASE WHEN r.kind='image' THEN r.asset_file_pk END") + ", " +
      private_test(p) +
      ", CASE WHEN json_type(r.unknown_json,'$.privacyManagement')='object' THEN "
      "json_extract(r.unknown_json,'$.privacyManagement') END, "
      "json_type(r.unknown_json,'$.clipboard_collection') IS NOT NULL OR "
      "COALESCE(json_extract(r.unknown_json,'$.lanSyncClipboardCollected')=1,0) FROM " +
      std::string(p.table) + " r WHERE r." + std::string(p.key) + "=?1 AND r.id=?2 AND " + std::string(p.live);
  return conn.query_row(
      sql,
      [&](const Row& r) -> StorageResult<PrivacyBatchInput> {
        PrivacyBatchInput in;
        in.kind = kind;
        in.pk = pk;
        in.id = id;
        auto text_value = r.get_text(0);
        if (!text_value) return std::unexpected(text_value.error());
        in.text = std::move(*text_value);
        auto too_large = r.get_bool(1);
        auto incomplete = r.get_bool(2);
        auto time = r.get_i64(3);
        auto archived = r.get_bool(4);
        auto image = r.get_opt_i64(5);
        auto tagged = r.get_bool(6);
        auto mark_text = r.get_opt_text(7);
        auto collected = r.get_bool(8);
        if (!too_large || !incomplete || !time || !archived || !image || !tagged || !mark_text || !collected)
          return std::unexpected(r.conversion_error(0, "privacy batch record"));
        in.too_large = *too_large;
        in.ocr_incomplete = *incomplete;
        in.time_ms = *time;
        in.archived = *archived;
        in.image_key = *image;
        in.private_tag = *tagged;
        if (*mark_text) {
          if (auto mark = storage::privacy_mark_deserialize(**mark_text)) in.mark = std::move(*mark);
        }
        if (!in.mark.source.empty()) in.source = in.mark.source;
        else if (kind == RecordKind::kPaste || *collected || id.starts_with("paste-") || id.starts_with("clipboard-"))
          in.source = "clipboard";
        else in.source = "screenshot";
        return in;
      },
      pk, id);
}

StorageResult<std::optional<PrivacyBatchInput>> privacy_batch_record_read(StorageState& state, RecordKind kind,
                                                                          std::int64_t pk, const std::string& id) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return privacy_batch_record_load(guard->connection(), kind, pk, id);
}

StorageResult<PrivacyOverviewCounts> privacy_overview_counts(StorageState& state, std::int64_t today_start_ms,
                                                             std::int64_t tomorrow_start_ms) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  const std::string marked = "json_extract(unknown_json,'$.privacyManagement.marked_at_ms')";
  const std::string sql =
      "WITH protected_rows AS (SELECT unknown_json, " + review_pending_sql() + " AS review_pending FROM (" +
      kPrivateRows + ")) SELECT COALESCE(sum(NOT review_pending),0), COALESCE(sum(NOT review_pending AND " + marked +
      ">=?1 AND " + marked + "<?2),0), COALESCE(sum(NOT review_pending AND "
      "json_extract(unknown_json,'$.privacyManagement.automatic')=1),0), COALESCE(sum(review_pending),0), "
      "COALESCE(sum(review_pending AND json_extract(unknown_json,'$.privacyManagement.reason')='model_error'),0) "
      "FROM protected_rows";
  auto row = guard->connection().query_row(
      sql,
      [](const Row& r) -> StorageResult<PrivacyOverviewCounts> {
        std::array<std::uint64_t, 5> v{};
        for (int i = 0; i < 5; ++i) {
          auto n = r.get_i64(i);
          if (!n) return std::unexpected(n.error());
          v[static_cast<std::size_t>(i)] = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
        }
        return PrivacyOverviewCounts{v[1], v[0], v[2], v[3], v[4]};
      },
      today_start_ms, tomorrow_start_ms);
  if (!row) return std::unexpected(row.error());
  return row->value_or(PrivacyOverviewCounts{});
}

StorageResult<std::vector<PrivacyTimelineRow>> privacy_timeline_rows(StorageState& state, std::int64_t lo,
                                                                     std::int64_t hi) {
  return storage::storage_read_transaction(state, [&](Connection& conn) {
    return conn.query_all(
        dated_rows_prefix() + " SELECT kind,marked_at_ms,count(*) FROM dated_private_rows GROUP BY kind,marked_at_ms",
        [](const Row& r) -> StorageResult<PrivacyTimelineRow> {
          auto kind = r.get_text(0);
          auto at = r.get_opt_i64(1);
          auto n = r.get_i64(2);
          if (!kind || !at || !n) return std::unexpected(r.conversion_error(0, "privacy timeline row"));
          return PrivacyTimelineRow{std::move(*kind), *at, *n};
        },
        lo, hi);
  });
}

StorageResult<PrivacyListPage> privacy_list_rows(StorageState& state, const PrivacyListQuery& q) {
  return storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<PrivacyListPage> {
    PrivacyListPage page;
    auto total = conn.query_value<std::int64_t>(
        dated_rows_prefix() + " SELECT count(*) FROM dated_private_rows WHERE " + kListFilter, q.lo, q.hi,
        q.undated_only ? 1 : 0, q.start_ms, q.end_ms);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    auto rows = conn.query_all(
        dated_rows_prefix() +
            " SELECT kind,id,CASE WHEN json_type(unknown_json,'$.privacyManagement')='object' "
            "THEN json_extract(unknown_json,'$.privacyManagement') ELSE NULL END,marked_at_ms FROM dated_private_rows "
            "WHERE " + kListFilter + " ORDER BY marked_at_ms DESC,kind,id LIMIT ?6 OFFSET ?7",
        [](const Row& r) -> StorageResult<PrivacyListRow> {
          auto kind = r.get_text(0);
          auto id = r.get_text(1);
          auto mark = r.get_opt_text(2);
          auto at = r.get_opt_i64(3);
          if (!kind || !id || !mark || !at) return std::unexpected(r.conversion_error(0, "privacy list row"));
          return PrivacyListRow{std::move(*kind), std::move(*id), std::move(*mark), *at};
        },
        q.lo, q.hi, q.undated_only ? 1 : 0, q.start_ms, q.end_ms, q.limit, q.offset);
    if (!rows) return std::unexpected(rows.error());
    page.rows = std::move(*rows);
    return page;
  });
}

}  // namespace tessmark::records

namespace tessmark::records {

namespace {

// Kind, id and (when the query gives one) token of a private record.
StorageResult<PrivacyRecordRef> record_ref_from_row(const Row& r) {
  auto kind = r.get_text(0);
  auto id = r.get_text(1);
  auto token = r.column_count() > 2 ? r.get_text(2) : StorageResult<std::string>("");
  if (!kind || !id || !token) return std::unexpected(r.conversion_error(0, "privacy record"));
  return PrivacyRecordRef{std::move(*kind), std::move(*id), std::move(*token)};
}

}  // namespace

StorageResult<std::optional<PrivacyRecordRef>> privacy_unreadable_emptied_record(Connection& conn) {
  const std::string blank = "char(9)||char(10)||char(13)||' '";
  return conn.query_row(
      std::string("SELECT p.kind,p.id FROM (") + kPrivateRows +
          ") p WHERE json_extract(p.unknown_json,'$.privacyManagement.automatic')=1 "
          "AND json_extract(p.unknown_json,'$.privacyManagement.reason')='unreadable' "
          "AND ((p.kind='ocr' AND EXISTS(SELECT 1 FROM ocr_records r WHERE r.id=p.id AND trim(r.result, " + blank +
          ")='')) OR (p.kind='paste' AND EXISTS(SELECT 1 FROM paste_items r WHERE r.id=p.id AND "
          "trim(COALESCE(r.text_content,''), " + blank + ")=''))) LIMIT 1",
      record_ref_from_row);
}

StorageResult<std::optional<PrivacyRecordRef>> privacy_oldest_waiting_record(Connection& conn,
                                                                             const std::string& config_key) {
  return conn.query_row(
      std::string("SELECT kind,id,COALESCE(json_extract(unknown_json,'$.privacyManagement.token'),'') FROM (") +
          kPrivateRows +
          ") WHERE json_extract(unknown_json,'$.privacyManagement.redaction_pending')=1 OR "
          "(json_extract(unknown_json,'$.privacyManagement.automatic')=1 AND "
          "(json_extract(unknown_json,'$.privacyManagement.reason')='model_pending' OR "
          "(json_extract(unknown_json,'$.privacyManagement.reason') IN ('model_error','review_required') AND "
          "COALESCE(json_extract(unknown_json,'$.privacyManagement.config_hash'),'')<>?1))) "
          "ORDER BY json_extract(unknown_json,'$.privacyManagement.marked_at_ms') LIMIT 1",
      record_ref_from_row, config_key);
}

}  // namespace tessmark::records
