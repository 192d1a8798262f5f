// The AI history's shared store pieces: kinds, derived status, record privacy state, the
// blocked-undo query, the record view with its version, and the cleanup content version.
#include <array>

#include "records/ai_history_store.h"
#include "storage/privacy_marks.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::records::ai_history {

namespace {
// Each row pairs a kind with its text name, record table, tag link table and the key column that
// both tables share. These strings are spliced into SQL as identifiers, which cannot be bound as
// parameters, so they must stay fixed literals.
constexpr std::array<KindTables, 3> kKinds = {{
    {storage::RecordKind::kOcr, "ocr", "ocr_records", "ocr_record_tags", "record_pk"},
    {storage::RecordKind::kPaste, "paste", "paste_items", "paste_item_tags", "item_pk"},
    {storage::RecordKind::kPathRef, "path_ref", "path_references", "path_reference_tags", "path_ref_pk"},
}};

// Spliced directly after IN, so the parentheses and the quotes around each reason are part of the
// SQL.
constexpr std::string_view kUnsettledReasons =
    "('unreadable','model_pending','batch_pending','model_error','review_required','too_large')";

}  // namespace

// The match is exact and case sensitive. Anything outside the table gives nullopt, including
// 'tag', which does occur as a kind in ai_changes.
std::optional<KindTables> kind_tables(std::string_view kind_text) {
  for (const KindTables& k : kKinds)
    if (k.text == kind_text) return k;
  return std::nullopt;
}

// An expression to embed in a query that aliases the operation row as o. Branch order matters: a
// running operation wins over its changes, and one pending change outranks a failed operation.
// With no changes the result is 'completed'; if all changes share one status, that status is used.
// Two confirmed changes plus one with another settled status count as two distinct values and give
// 'partial'.
const std::string kDerivedStatusSql =
    "CASE WHEN o.state='running' THEN 'running' "
    "WHEN EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status='pending') THEN 'pending' "
    "WHEN o.state='failed' THEN 'failed' "
    "WHEN NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id) THEN 'completed' "
    "WHEN (SELECT COUNT(DISTINCT c.status) FROM ai_changes c WHERE c.operation_id=o.id)=1 "
    "THEN (SELECT c.status FROM ai_changes c WHERE c.operation_id=o.id LIMIT 1) "
    "ELSE 'partial' END";

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

std::size_t char_count(std::string_view text) { return utf8_scalar_count(text); }

std::string char_slice(std::string_view text, std::size_t from, std::size_t count) {
  return utf8_scalar_slice(text, from, count);
}

// An empty result covers an unknown kind, a record that is neither tagged nor listed, and a listed
// paste that legacy_private_text accepts. Otherwise the tag decides first: "checking" or "current"
// while it is present, "historical" when only the ai_private_records entry remains.
StorageResult<std::optional<std::string>> record_privacy_state(Connection& conn, std::string_view kind,
                                                               const std::string& record_id) {
  auto k = kind_tables(kind);
  if (!k) return std::optional<std::string>();
  const std::string t(k->table), link(k->link_table), key(k->key);
  // Three independent EXISTS probes share the one bound id. As the outer SELECT has no FROM, it
  // yields a row even when the record is missing, with the probes then false. JSON true comes out
  // of json_extract as 1, hence the =1 test.
  const std::string sql =
      "SELECT EXISTS(SELECT 1 FROM " + t + " r JOIN " + link + " l ON l." + key + "=r." + key +
      " JOIN tags t ON t.tag_pk=l.tag_pk WHERE r.id=?1 AND t.id='system:private'),"
      "EXISTS(SELECT 1 FROM ai_private_records WHERE kind='" + std::string(k->text) + "' AND record_id=?1),"
      "EXISTS(SELECT 1 FROM " + t + " r WHERE r.id=?1 AND json_extract(r.unknown_json,'$.privacyManagement.automatic')=1 "
      "AND json_extract(r.unknown_json,'$.privacyManagement.reason') IN " + std::string(kUnsettledReasons) + ")";
  struct Facts {
    bool tagged, listed, unsettled;
  };
  auto facts = conn.query_row(
      sql,
      [](const storage::Row& r) -> StorageResult<Facts> {
        auto a = r.get_bool(0), b = r.get_bool(1), c = r.get_bool(2);
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        if (!c) return std::unexpected(c.error());
        return Facts{*a, *b, *c};
      },
      record_id);
  if (!facts) return std::unexpected(facts.error());
  const Facts f = facts->value_or(Facts{false, false, false});
  // The unsettled flag only matters while the tag is present; without the tag it is ignored.
  if (f.tagged) return std::optional<std::string>(f.unsettled ? "checking" : "current");
  if (!f.listed) return std::optional<std::string>();
  // Reached only for a record that is listed but no longer tagged, so the heavier history lookup
  // is skipped in the other cases.
  auto legacy = legacy_private_text(conn, kind, record_id);
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) return std::optional<std::string>();
  return std::optional<std::string>("historical");
}

// True only for a text paste that add_paste_text created as private, whose content has not moved
// since and whose current privacy mark is a non-automatic "clear" for exactly that content. Other
// kinds return false without touching the database.
StorageResult<bool> legacy_private_text(Connection& conn, std::string_view kind, const std::string& record_id) {
  if (kind != "paste") return false;
  // The creation change must have no before state, match the present text and filename, and share
  // its operation with a creation change that switched the private tag from false to true. It must
  // also still be the head for 'record', with no 'text' or 'identity' head and no other text or
  // record change. A later edit in that history therefore makes this false.
  auto held = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM paste_items r JOIN ai_changes c ON c.kind='paste' AND c.record_id=r.id "
      "JOIN ai_operations o ON o.id=c.operation_id WHERE r.id=?1 AND r.kind='text' AND c.field='record' "
      "AND c.before_json='null' AND c.bundle_id='creation' AND o.tool='add_paste_text' "
      "AND json_extract(c.after_json,'$.text')=r.text_content AND json_extract(c.after_json,'$.filename')=r.filename "
      "AND EXISTS(SELECT 1 FROM ai_changes p WHERE p.operation_id=c.operation_id AND p.kind=c.kind "
      "AND p.record_id=c.record_id AND p.field_key='tags:system:private' AND p.before_json='false' "
      "AND p.after_json='true' AND p.bundle_id='creation') "
      "AND EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind=c.kind AND h.record_id=c.record_id "
      "AND h.field_key='record' AND h.token=c.id) "
      "AND NOT EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind=c.kind AND h.record_id=c.record_id "
      "AND h.field_key IN ('text','identity')) "
      "AND NOT EXISTS(SELECT 1 FROM ai_changes x WHERE x.kind=c.kind AND x.record_id=c.record_id "
      "AND (x.field='text' OR (x.field='record' AND x.id<>c.id))))",
      record_id);
  if (!held) return std::unexpected(held.error());
  if (!*held) return false;
  auto mark = storage::record_privacy_mark_read(conn, storage::RecordKind::kPaste, record_id);
  if (!mark) return std::unexpected(mark.error());
  // A mark without a stored hash cannot be tied to the present content, so it counts as no match.
  if (mark->reason != "clear" || mark->automatic || !mark->content_hash) return false;
  auto hash = storage::record_privacy_content_hash(conn, storage::RecordKind::kPaste, record_id);
  if (!hash) return std::unexpected(hash.error());
  // The hash is computed from the current record and compared with the one in the mark; a missing
  // hash also gives false.
  return *hash && **hash == *mark->content_hash;
}

// Returns the ids of this operation's changes that a later change from another operation sits on.
// A null change_id examines the whole operation; an empty set means nothing blocks.
StorageResult<std::set<std::string>> undo_blocked_changes(Connection& conn, const std::string& operation_id,
                                                          const std::optional<std::string>& change_id) {
  // e holds the changes still open to undo, and cand pairs each with the id of a change that may
  // overlie it: field heads (every head of the record for a 'record' change), heads of groups it
  // revised, heads of snapshotted groups whose token has moved, and uses of a tag it changed as a
  // record. IS NOT keeps that comparison valid for NULL tokens. A change with sequence 5 is
  // blocked by another operation's retained, confirmed change 9, but not by its change 3.
  auto ids = conn.query_all(
      "WITH e AS (SELECT id,sequence,kind,record_id,field,field_key FROM ai_changes WHERE operation_id=?1 "
      "AND undo_retained=1 AND status IN ('pending','confirmed') AND (?2 IS NULL OR id=?2)), "
      "cand(eid,esq,token) AS ("
      "SELECT e.id,e.sequence,h.token FROM e JOIN ai_field_heads h ON h.kind=e.kind AND h.record_id=e.record_id "
      "AND (h.field_key=e.field_key OR e.field='record') "
      "UNION ALL SELECT e.id,e.sequence,gh.token FROM e JOIN ai_group_revisions gr ON gr.change_id=e.id "
      "JOIN ai_group_heads gh ON gh.kind=gr.kind AND gh.group_id=gr.group_id "
      "UNION ALL SELECT e.id,e.sequence,gh.token FROM e JOIN ai_group_snapshots gs ON gs.change_id=e.id "
      "JOIN ai_group_heads gh ON gh.kind=gs.kind AND gh.group_id=gs.group_id WHERE gh.token IS NOT gs.token "
      "UNION ALL SELECT e.id,e.sequence,x.id FROM e JOIN ai_changes x ON x.field_key='tags:'||e.record_id "
      "WHERE e.kind='tag' AND e.field='record') "
      "SELECT DISTINCT cand.eid FROM cand JOIN ai_changes d ON d.id=cand.token WHERE d.operation_id<>?1 "
      "AND d.sequence>cand.esq AND d.undo_retained=1 AND d.status IN ('pending','confirmed')",
      [](const storage::Row& r) { return r.get_text(0); }, operation_id, change_id);
  if (!ids) return std::unexpected(ids.error());
  return std::set<std::string>(ids->begin(), ids->end());
}

// Each branch must select filename, text, archive month and image key in this order, because one
// row reader serves them all. An unknown kind gives the same empty result as a missing record.
StorageResult<std::optional<RecordRow>> record_row_load(Connection& conn, std::string_view kind,
                                                        const std::string& record_id) {
  std::string sql;
  if (kind == "ocr") {
    // Once an annotation document exists, its rendered image replaces the original, even if that
    // rendered key is NULL. Deleted rows are treated as missing.
    sql = "SELECT '',r.result,r.archived_month,CASE WHEN a.source_asset_file_pk IS NOT NULL "
          "THEN a.rendered_asset_file_pk ELSE r.image_asset_file_pk END FROM ocr_records r "
          "LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.image_asset_file_pk "
          "WHERE r.id=?1 AND r.deleted_at_ms IS NULL";
  } else if (kind == "paste") {
    // Only pastes of kind 'image' expose an image key; NULL text becomes an empty string.
    sql = "SELECT r.filename,COALESCE(r.text_content,''),r.archived_month,CASE WHEN r.kind!='image' THEN NULL "
          "WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE r.asset_file_pk END "
          "FROM paste_items r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.asset_file_pk WHERE r.id=?1";
  } else if (kind == "path_ref") {
    sql = "SELECT filename,'',archived_month,NULL FROM path_references WHERE id=?1";
  } else {
    return std::optional<RecordRow>();
  }
  return conn.query_row(
      sql,
      [](const storage::Row& r) -> StorageResult<RecordRow> {
        RecordRow row;
        auto filename = r.get_text(0);
        auto text = r.get_text(1);
        auto month = r.get_opt_text(2);
        auto image = r.get_opt_i64(3);
        if (!filename) return std::unexpected(filename.error());
        if (!text) return std::unexpected(text.error());
        if (!month) return std::unexpected(month.error());
        if (!image) return std::unexpected(image.error());
        row.filename = std::move(*filename);
        row.text = std::move(*text);
        row.archive_month = std::move(*month);
        row.image_asset_file_pk = *image;
        return row;
      },
      record_id);
}

// Hashes the whole row, so a change to text beyond the first page still changes the version.
// Absent values are written as null to hold their position and to differ from an empty string, as
// in ["","hi",null,7]. Reordering the parts would change every version.
std::string record_version(const RecordRow& row) {
  Json parts = Json::array({row.filename, row.text, row.archive_month ? Json(*row.archive_month) : Json(nullptr),
                            row.image_asset_file_pk ? Json(*row.image_asset_file_pk) : Json(nullptr)});
  return sha256_hex(json_compact(parts));
}

// Offsets count characters, not bytes, and a page holds up to 4000. With 9000 characters, offset 0
// gives nextOffset 4000, while offset 8000 returns the last 1000 and a null nextOffset. An offset
// at or past the end gives an empty page and null.
Json record_view(const RecordRow& row, std::string_view kind, std::uint64_t offset, const std::string& version) {
  constexpr std::size_t kPage = 4000;
  const std::size_t total = char_count(row.text);
  const std::string page = offset >= total ? std::string() : char_slice(row.text, offset, kPage);
  const std::uint64_t next = offset + char_count(page);
  Json view = Json::object();
  view["exists"] = true;
  view["kind"] = std::string(kind);
  view["filename"] = row.filename;
  view["text"] = page;
  view["archiveMonth"] = row.archive_month ? Json(*row.archive_month) : Json(nullptr);
  view["imageAssetFilePk"] = row.image_asset_file_pk ? Json(*row.image_asset_file_pk) : Json(nullptr);
  view["version"] = version;
  view["totalCharacters"] = total;
  view["nextOffset"] = next < total ? Json(next) : Json(nullptr);
  return view;
}

// Digests the record's text, image keys and annotation document into "sha256:" plus hex. The order
// and form of the update calls define the value, so altering either changes the result for
// unchanged records.
StorageResult<std::string> cleanup_content_version(Connection& conn, storage::RecordKind kind,
                                                   const std::string& record_id) {
  if (kind == storage::RecordKind::kPathRef) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
  const bool ocr = kind == storage::RecordKind::kOcr;
  const std::string table = ocr ? "ocr_records" : "paste_items";
  const std::string image = ocr ? "image_asset_file_pk" : "asset_file_pk";
  const std::string text = ocr ? "result" : "text_content";
  const std::string from = " FROM " + table + " r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r." +
                           image + " WHERE r.id=?1" + (ocr ? " AND r.deleted_at_ms IS NULL" : "");
  struct Head {
    std::string facts;
    std::int64_t text_bytes, document_bytes;
  };
  // The IS NULL flags separate a NULL column from an empty one, since both report length 0.
  // Casting to BLOB makes length count bytes, matching the slices read below.
  auto head = conn.query_row(
      "SELECT json_array(r." + image + ",a.rendered_asset_file_pk,r." + text + " IS NULL,a.document_json IS NULL),"
      "COALESCE(length(CAST(r." + text + " AS BLOB)),0),COALESCE(length(CAST(a.document_json AS BLOB)),0)" + from,
      [](const storage::Row& r) -> StorageResult<Head> {
        auto facts = r.get_text(0);
        auto a = r.get_i64(1), b = r.get_i64(2);
        if (!facts) return std::unexpected(facts.error());
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        return Head{std::move(*facts), *a, *b};
      },
      record_id);
  if (!head) return std::unexpected(head.error());
  if (!*head) return fail("AI_CLEANUP_NOT_FOUND");
  // A fixed label of 27 bytes keeps these digests apart from every other digest we take.
  static constexpr std::string_view kDomain = "tessmark cleanup content v1";
  static_assert(kDomain.size() == 27);
  Sha256 digest;
  digest.update(kDomain);
  // The explicit length is needed: built from "\0" alone, the view would stop at the terminator
  // and add nothing.
  digest.update(std::string_view("\0", 1));
  digest.update(ocr ? std::string_view("ocr") : std::string_view("paste"));
  digest.update(record_id);
  digest.update((*head)->facts);
  // Long values are read in slices so no single column read grows with the record.
  constexpr std::int64_t kSlice = 65536;
  const std::pair<std::string, std::int64_t> columns[] = {{"r." + text, (*head)->text_bytes},
                                                          {"a.document_json", (*head)->document_bytes}};
  for (const auto& [column, length] : columns) {
    std::uint8_t le[8];
    // Each value is preceded by its byte length in eight little-endian bytes, independent of the
    // host's byte order, so bytes cannot shift between text and document unnoticed. Length 300 is
    // written as 2C 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i));
    digest.update(std::span<const std::uint8_t>(le, 8));
    // substr counts from 1. For 70000 bytes the slices start at 1 and 65537, the second holding
    // 4464 bytes. A zero length runs no query, so a NULL column is never fetched.
    for (std::int64_t at = 1; at <= length; at += kSlice) {
      auto slice = conn.query_row(
          "SELECT substr(CAST(" + column + " AS BLOB),?2,?3)" + from,
          [](const storage::Row& r) -> StorageResult<std::vector<std::uint8_t>> {
            if (r.type(0) != SQLITE_BLOB) return std::unexpected(r.conversion_error(0, "expected a blob slice"));
            return r.get_blob(0);
          },
          record_id, at, kSlice);
      if (!slice) return std::unexpected(slice.error());
      // The slices come from separate queries, so the row is checked again each time.
      if (!*slice) return fail("AI_CLEANUP_NOT_FOUND");
      digest.update(std::span<const std::uint8_t>(**slice));
    }
  }
  const Sha256Digest done = digest.finish();
  return "sha256:" + to_hex(done);
}

}  // namespace tessmark::records::ai_history

namespace tessmark::records {

StorageResult<std::string> record_cleanup_content_version(storage::Connection& conn, storage::RecordKind kind,
                                                          const std::string& record_id) {
  return ai_history::cleanup_content_version(conn, kind, record_id);
}

}  // namespace tessmark::records
