// What LAN sync reads of a record before sending it: rows, OCR content, asset files, the
// organisation; plus the archive pass and the small writes the exchange shares.
#include <algorithm>

#include "records/record_sync.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::Row;
using storage::StorageError;

namespace {

// The favourite test of the exchange: an integer favoriteAtMs above 0.
constexpr std::string_view kFavoriteSql =
    "COALESCE(json_type(%.unknown_json,'$.favoriteAtMs')='integer' AND json_extract(%.unknown_json,'$.favoriteAtMs')>0,0)";

// Puts the alias in place of each percent sign, so "p" turns "%.unknown_json" into
// "p.unknown_json" at both places. The template can therefore hold no percent sign of its own,
// such as a LIKE wildcard. Its COALESCE turns the NULL of a missing mark into 0, which lets
// callers read the column as a plain boolean.
std::string favorite_sql(std::string_view alias) {
  std::string out;
  for (char c : kFavoriteSql) {
    if (c == '%') out += alias;
    else out += c;
  }
  return out;
}

// Reads a row's columns in order into fields; the first failure is kept and later reads
// are skipped.
class Columns {
 public:
  // Columns count from 0 and each read moves one to the right, so the calls must follow the order
  // of the SELECT list. A second reader can start further along, as asset_at does.
  explicit Columns(const Row& row, int first = 0) : row_(row), at_(first) {}
  Columns& i64(std::int64_t& out) { return take(row_.get_i64(at_), out); }
  Columns& opt_i64(std::optional<std::int64_t>& out) { return take(row_.get_opt_i64(at_), out); }
  Columns& text(std::string& out) { return take(row_.get_text(at_), out); }
  Columns& opt_text(std::optional<std::string>& out) { return take(row_.get_opt_text(at_), out); }
  Columns& boolean(bool& out) { return take(row_.get_bool(at_), out); }
  // Reads through i64, which moves the column and keeps any error, then accepts 0 to 4294967295.
  // For 4294967296 the cast still writes a wrapped 0 into the field, but the kept error makes
  // done() withhold the result.
  Columns& u32(std::uint32_t& out) {
    std::int64_t v = 0;
    i64(v);
    if (!error_ && (v < 0 || v > 0xFFFFFFFFLL)) error_ = StorageError::sqlite("annotation size out of range");
    out = static_cast<std::uint32_t>(v);
    return *this;
  }
  // Hands back the value only if no read failed. In a chain that ends in done(m), C++17 runs the
  // reads before it copies m, so the copy holds the filled fields.
  template <class T>
  StorageResult<T> done(T value) {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class T>
  Columns& take(StorageResult<T> v, T& out) {
    // The position moves even after a failure, so it stays in step with the calls. The column has
    // been fetched by now; once an error is kept, the fetched value is dropped and the field keeps
    // what it had, so the error reported is the first one.
    ++at_;
    if (error_) return *this;
    if (!v) error_ = v.error();
    else out = std::move(*v);
    return *this;
  }
  const Row& row_;
  int at_;
  std::optional<StorageError> error_;
};

// Six asset columns from `first`; none when the key is NULL.
StorageResult<std::optional<AssetFileColumns>> asset_at(const Row& r, int first) {
  // A LEFT JOIN without a match fills its columns with NULL, so the key alone tells that there is
  // no file. The other five columns are not looked at in that case.
  if (r.is_null(first)) return std::optional<AssetFileColumns>();
  AssetFileColumns a;
  Columns c(r, first);
  c.i64(a.asset_file_pk).opt_text(a.managed_path).opt_text(a.external_path).opt_text(a.sha256).opt_i64(a.byte_size);
  c.boolean(a.is_present);
  return c.done(std::optional<AssetFileColumns>(std::move(a)));
}

// Accepts a membership in two shapes: an object with named members, or an array in the order id,
// name, position and optionally creation time. For example ["g1","Trip",2] gives id g1, name Trip,
// position 2 and no creation time. Anything of the wrong shape or type gives no membership instead
// of an error.
std::optional<Membership> membership_from_json(const Json& v) {
  // A whole number can be held as signed or unsigned, so both forms are tried. A negative number,
  // a fraction or a string gives nothing, which rejects the whole membership.
  auto as_u64 = [](const Json& p) -> std::optional<std::uint64_t> {
    if (p.is_number_unsigned()) return p.get<std::uint64_t>();
    if (p.is_number_integer() && p.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(p.get<std::int64_t>());
    return std::nullopt;
  };
  const Json *id = nullptr, *name = nullptr, *position = nullptr, *created = nullptr;
  if (v.is_object()) {
    auto at = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    id = at("id");
    name = at("name");
    position = at("position");
    created = at("createdAtMs");
  } else if (v.is_array()) {
    // Three elements mean that the creation time is absent. The size check also has to come before
    // the indexing below, which relies on the elements being there.
    if (v.size() < 3 || v.size() > 4) return std::nullopt;
    id = &v[0];
    name = &v[1];
    position = &v[2];
    if (v.size() == 4) created = &v[3];
  } else {
    return std::nullopt;
  }
  // An object may lack any of its keys, which leaves the pointer null, so each pointer is tested
  // before it is used. Empty strings pass as id or name.
  if (!id || !id->is_string() || !name || !name->is_string() || !position) return std::nullopt;
  auto pos = as_u64(*position);
  if (!pos) return std::nullopt;
  Membership m{id->get<std::string>(), name->get<std::string>(), *pos, std::nullopt};
  // A missing or null creation time is allowed and leaves the field unset, while one of another
  // type rejects the membership.
  if (created && !created->is_null()) {
    if (!created->is_number_integer()) return std::nullopt;
    // An unsigned value such as 9223372036854775808 does not fit the signed field and would turn
    // negative there, so it is refused.
    if (created->is_number_unsigned() && created->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    m.created_at_ms = created->get<std::int64_t>();
  }
  return m;
}

std::string_view group_member_key(RecordKind kind) { return kind == RecordKind::kOcr ? "imageGroup" : "recordGroup"; }

}  // namespace

// ---- rows ----

StorageResult<std::optional<OcrSyncRow>> read_ocr_sync_row(Connection& conn, const std::string& id) {
  // The lambda reads by position: 0 to 3 are the record, 4 to 9 its image file, 10 to 14 the
  // annotation and 15 to 20 the rendered file. Adding a column means moving the starts 4, 10 and
  // 15 below. The LEFT JOINs keep a record that has no image or annotation, while a deleted record
  // gives no row.
  const std::string sql =
      "SELECT r.record_pk, r.id, r.row_version, " + favorite_sql("r") +
      ", f.asset_file_pk, f.managed_path, f.external_path, f.sha256, f.byte_size, f.is_present, "
      "a.updated_at_ms, a.source_width, a.source_height, a.output_width, a.output_height, "
      "af.asset_file_pk, af.managed_path, af.external_path, af.sha256, af.byte_size, af.is_present "
      "FROM ocr_records r LEFT JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
      "LEFT JOIN annotation_documents a ON a.source_asset_file_pk = f.asset_file_pk "
      "LEFT JOIN asset_files af ON af.asset_file_pk = a.rendered_asset_file_pk "
      "WHERE r.id = ?1 AND r.deleted_at_ms IS NULL";
  return conn.query_row(
      sql,
      [](const Row& r) -> StorageResult<OcrSyncRow> {
        OcrSyncRow out;
        // The fields are filled through references, so the 0 passed to done() is only a
        // placeholder: the result matters for its error alone.
        auto head = Columns(r).i64(out.record_pk).text(out.id).i64(out.row_version).boolean(out.favorite).done(0);
        if (!head) return std::unexpected(head.error());
        auto image = asset_at(r, 4);
        if (!image) return std::unexpected(image.error());
        out.image = std::move(*image);
        auto rendered = asset_at(r, 15);
        if (!rendered) return std::unexpected(rendered.error());
        out.rendered = std::move(*rendered);
        // The rendered file is joined through the annotation row, so its presence proves that
        // columns 10 to 14 come from a real row. An annotation without a rendered file is left
        // unreported.
        if (out.rendered) {
          OcrAnnotationMeta m;
          auto meta = Columns(r, 10)
                          .i64(m.updated_at_ms)
                          .u32(m.source_width)
                          .u32(m.source_height)
                          .u32(m.output_width)
                          .u32(m.output_height)
                          .done(m);
          if (!meta) return std::unexpected(meta.error());
          out.annotation = *meta;
        }
        return out;
      },
      id);
}

// Takes the record_pk that read_ocr_sync_row found and reads the texts in two statements, first
// the record and then its versions. No versions is a normal result and gives an empty list.
StorageResult<OcrSyncContentRow> read_ocr_sync_content(Connection& conn, std::int64_t record_pk) {
  auto head = conn.query_row(
      "SELECT timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model FROM ocr_records "
      "WHERE record_pk = ?1",
      [](const Row& r) -> StorageResult<OcrSyncContentRow> {
        OcrSyncContentRow c;
        Columns cols(r);
        cols.i64(c.timestamp).text(c.result).opt_text(c.ocr_status).opt_text(c.prompt_name).opt_text(c.prompt_text);
        cols.opt_text(c.engine).opt_text(c.model);
        return cols.done(std::move(c));
      },
      record_pk);
  if (!head) return std::unexpected(head.error());
  // A missing record is an error here, unlike in read_ocr_sync_row, because the caller already
  // holds its key.
  if (!*head) return std::unexpected(StorageError::sqlite("query returned no rows"));
  // version_pk settles the order of versions that share an ordinal, so repeated reads list them
  // alike.
  auto versions = conn.query_all(
      "SELECT id, result, prompt_name, prompt_text, timestamp_ms, engine, model FROM ocr_versions "
      "WHERE record_pk = ?1 ORDER BY ordinal, version_pk",
      [](const Row& r) -> StorageResult<OcrSyncVersionRow> {
        OcrSyncVersionRow v;
        Columns cols(r);
        cols.text(v.id).text(v.result).opt_text(v.prompt_name).opt_text(v.prompt_text).i64(v.timestamp);
        cols.opt_text(v.engine).opt_text(v.model);
        return cols.done(std::move(v));
      },
      record_pk);
  if (!versions) return std::unexpected(versions.error());
  OcrSyncContentRow out = std::move(**head);
  out.versions = std::move(*versions);
  return out;
}

// The key is that of the source image file, not of the record: the asset_file_pk in the image of
// an OcrSyncRow is the matching value.
StorageResult<std::string> read_annotation_document_text(Connection& conn, std::int64_t source_asset_file_pk) {
  return conn.query_value<std::string>("SELECT document_json FROM annotation_documents WHERE source_asset_file_pk = ?1",
                                       source_asset_file_pk);
}

StorageResult<std::optional<PasteSyncRow>> read_paste_sync_row(Connection& conn, const std::string& id) {
  // The plain JOIN means that an item without an asset file gives no row, and so an empty result.
  // The item takes columns 0 to 5, which is why the asset is read from 6.
  const std::string sql = "SELECT p.item_pk, p.id, p.kind, p.text_content, p.modified_at_ms, " + favorite_sql("p") +
                          ", f.asset_file_pk, f.managed_path, f.external_path, f.sha256, f.byte_size, f.is_present "
                          "FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk WHERE p.id = ?1";
  return conn.query_row(
      sql,
      [](const Row& r) -> StorageResult<PasteSyncRow> {
        PasteSyncRow p;
        Columns cols(r);
        cols.i64(p.item_pk).text(p.id).text(p.kind).opt_text(p.text).i64(p.modified_at_ms).boolean(p.favorite);
        auto asset = asset_at(r, 6);
        if (!asset) return std::unexpected(asset.error());
        if (*asset) p.asset = std::move(**asset);
        return cols.done(std::move(p));
      },
      id);
}

StorageResult<std::optional<PathSyncRow>> read_path_sync_row(Connection& conn, const std::string& id) {
  // The backup location is the first path that is not NULL: the asset's managed path, then its
  // external path, then the backup_path on the reference itself. The LEFT JOIN lets the last one
  // serve when there is no asset row. All three can be NULL, hence the optional read.
  const std::string sql =
      "SELECT p.path_ref_pk, p.id, p.original_path, COALESCE(f.managed_path, f.external_path, p.backup_path), "
      "p.filename, p.created_at_ms, " + favorite_sql("p") +
      " FROM path_references p LEFT JOIN asset_files f ON f.asset_file_pk = p.backup_asset_file_pk WHERE p.id = ?1";
  return conn.query_row(
      sql,
      [](const Row& r) -> StorageResult<PathSyncRow> {
        PathSyncRow p;
        Columns cols(r);
        cols.i64(p.path_ref_pk).text(p.id).text(p.original_path).opt_text(p.backup_location).text(p.filename);
        cols.i64(p.created_at_ms).boolean(p.favorite);
        return cols.done(std::move(p));
      },
      id);
}

// ---- organisation ----

std::optional<Membership> membership_from_text(std::string_view text) {
  // The last argument turns parse exceptions off, so broken text comes back as a discarded value
  // and ends as no membership, just like a wrong shape.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return membership_from_json(v);
}

// Leaves out clipboard_collected, so two organisations that differ only in that flag count as
// equal. A new field has to be added here by hand to take part in the comparison.
bool organization_equal(const RecordOrganization& a, const RecordOrganization& b) {
  return a.group == b.group && a.tags == b.tags && a.note == b.note && a.pinned_history == b.pinned_history &&
         a.pinned_favorites == b.pinned_favorites && a.pinned_archive == b.pinned_archive;
}

StorageResult<std::optional<std::string>> record_note_content_read(Connection& conn, RecordKind kind,
                                                                   const std::string& id) {
  // No row gives an empty optional, which is distinct from a stored note whose content is the
  // empty string.
  return conn.query_row(
      "SELECT content FROM record_notes WHERE kind=?1 AND record_id=?2",
      [](const Row& r) { return r.get_text(0); }, storage::record_kind_text(kind), id);
}

// Keeps a copy of a note's text in three steps: compare with the newest copy, insert, then trim
// the oldest. Empty text is not kept.
StorageResult<void> record_note_keep_version(Connection& conn, RecordKind kind, const std::string& id,
                                             const std::string& content) {
  if (content.empty()) return {};
  const auto kind_text = storage::record_kind_text(kind);
  auto newest = conn.query_row(
      "SELECT content FROM record_note_versions WHERE kind=?1 AND record_id=?2 ORDER BY version_pk DESC LIMIT 1",
      [](const Row& r) { return r.get_text(0); }, kind_text, id);
  if (!newest) return std::unexpected(newest.error());
  // Only the newest copy is compared, so saving A, A, B, A keeps A, B, A. The first copy of a note
  // finds no row and goes straight to the insert.
  if (*newest && **newest == content) return {};
  if (auto r = conn.execute("INSERT INTO record_note_versions (kind, record_id, content, kept_at_ms) VALUES (?1, ?2, ?3, ?4)",
                            kind_text, id, content, unix_now_ms());
      !r)
    return std::unexpected(r.error());
  // Runs after the insert so that the new copy counts towards the limit. If the limit were 3 and
  // the keys 4, 5, 6 and 7, the subquery would pick 7, 6 and 5, and 4 would go.
  auto r = conn.execute(
      "DELETE FROM record_note_versions WHERE kind=?1 AND record_id=?2 AND version_pk NOT IN (SELECT version_pk FROM "
      "record_note_versions WHERE kind=?1 AND record_id=?2 ORDER BY version_pk DESC LIMIT ?3)",
      kind_text, id, static_cast<std::int64_t>(kNoteVersionsKept));
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::vector<KeptNote>> record_note_kept_versions(Connection& conn, RecordKind kind, const std::string& id) {
  // Newest first by key and not by kept_at_ms, so a clock that was set back does not change the
  // order.
  return conn.query_all(
      "SELECT content, kept_at_ms FROM record_note_versions WHERE kind=?1 AND record_id=?2 ORDER BY version_pk DESC",
      [](const Row& r) -> StorageResult<KeptNote> {
        KeptNote k;
        // The chain returns a reference into a temporary; plain auto copies the reader before that
        // temporary ends, where auto& would be left dangling.
        auto cols = Columns(r).text(k.content).i64(k.kept_at_ms);
        return cols.done(std::move(k));
      },
      storage::record_kind_text(kind), id);
}

StorageResult<std::optional<Membership>> record_stored_group_read(Connection& conn, RecordKind kind,
                                                                 const std::string& id) {
  return conn.query_row(
      "SELECT g.id, g.name, m.position, g.created_at_ms FROM content_group_members m "
      "JOIN content_groups g ON g.id = m.group_id WHERE m.kind = ?1 AND m.record_id = ?2",
      [](const Row& r) -> StorageResult<Membership> {
        Membership m;
        std::int64_t position = 0;
        auto cols = Columns(r).text(m.id).text(m.name).i64(position).opt_i64(m.created_at_ms);
        // A negative stored position becomes 0. Cast directly, -1 would turn into
        // 18446744073709551615.
        m.position = static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0));
        return cols.done(std::move(m));
      },
      storage::record_kind_text(kind), id);
}

// Gathers a record's organisation from several tables. The record's own row is read first because
// tags and pins are found by its numeric key, whereas the group and the note are found by kind and
// id.
StorageResult<RecordOrganization> record_organization_read(Connection& conn, RecordKind kind, const std::string& id) {
  const auto& k = storage::record_kind_table(kind);
  RecordOrganization out;
  struct Head {
    std::int64_t key = 0;
    std::optional<std::string> group_text;
    std::string extra;
  };
  const std::string sql = "SELECT " + std::string(k.key_column) + ", json_extract(unknown_json, '$." +
                          std::string(group_member_key(kind)) + "'), unknown_json FROM " +
                          std::string(k.record_table) + " WHERE id=?1";
  auto head = conn.query_row(
      sql,
      [](const Row& r) -> StorageResult<Head> {
        Head h;
        auto key = r.get_i64(0);
        if (!key) return std::unexpected(key.error());
        h.key = *key;
        // json_extract answers an object or array as its JSON text, a scalar as itself.
        if (r.type(1) == SQLITE_TEXT) {
          // A JSON string arrives here as text without its quotes, so a membership stored as a
          // string that itself holds JSON is understood as well as a nested object.
          auto t = r.get_text(1);
          if (!t) return std::unexpected(t.error());
          h.group_text = std::move(*t);
        }
        auto extra = r.get_text(2);
        if (!extra) return std::unexpected(extra.error());
        h.extra = std::move(*extra);
        return h;
      },
      id);
  if (!head) return std::unexpected(head.error());
  // An unknown id is no error: the caller gets an organisation with its default values.
  if (!*head) return out;
  const Head& h = **head;
  const Json extra = Json::parse(h.extra, nullptr, false);
  // Either source is enough to set the flag. The second is the mark that
  // mark_lan_sync_clipboard_collected writes, and only a JSON true counts, not 1 or "true".
  out.clipboard_collected =
      storage::json_clipboard_collection_flag(kind, id, extra.is_discarded() ? Json::object() : extra) ||
      (extra.is_object() && extra.contains("lanSyncClipboardCollected") && extra["lanSyncClipboardCollected"] == Json(true));

  auto stored = record_stored_group_read(conn, kind, id);
  if (!stored) return std::unexpected(stored.error());
  // The group tables win, and the membership inside the record's JSON is used only when they have
  // no row. If that text cannot be understood, the group stays unset.
  if (*stored) out.group = std::move(**stored);
  else if (h.group_text) out.group = membership_from_text(*h.group_text);

  // Tags whose id begins with "system:" are left out. The fixed order matters because
  // organization_equal compares the lists as they stand.
  auto tags = conn.query_all(
      "SELECT t.name FROM tags t JOIN " + std::string(k.tag_table) + " rt ON rt.tag_pk=t.tag_pk WHERE rt." +
          std::string(k.key_column) + "=?1 AND t.id NOT LIKE 'system:%' ORDER BY t.name_key, t.id",
      [](const Row& r) { return r.get_text(0); }, h.key);
  if (!tags) return std::unexpected(tags.error());
  out.tags = std::move(*tags);

  // Each scope name is paired with the flag it fills, so one loop serves all three pin tables.
  const std::pair<std::string_view, bool*> pins[] = {
      {"history", &out.pinned_history}, {"favorites", &out.pinned_favorites}, {"archive", &out.pinned_archive}};
  for (const auto& [scope, flag] : pins) {
    auto table = storage::pin_table_for_kind(k.text, scope);
    if (!table) return std::unexpected(table.error());
    auto pinned = conn.query_value<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM " + table->pin_table + " WHERE " + table->key_column + "=?1)", h.key);
    if (!pinned) return std::unexpected(pinned.error());
    *flag = *pinned != 0;
  }
  auto note = record_note_content_read(conn, kind, id);
  if (!note) return std::unexpected(note.error());
  if (*note) out.note = std::move(**note);
  return out;
}

// ---- shared writes ----

StorageResult<storage::ArchivedRecords> run_retention_archive_pass(
    Connection& conn, const RetentionArchiveSettings& settings,
    const std::vector<std::pair<RecordKind, std::string>>& keep_ids) {
  storage::ArchivedRecords out;
  // With archiving off the pass ends before it reads the clock or touches the database.
  if (!settings.archiving_enabled) return out;
  // One time serves the whole pass, so the age limit, the month keys and updated_at_ms agree with
  // each other. A fixed time in the settings replaces the clock.
  const std::int64_t now = settings.fixed_now_ms ? *settings.fixed_now_ms : unix_now_ms();
  const std::pair<RecordKind, const storage::RetentionRule*> kinds[] = {
      {RecordKind::kOcr, &settings.ocr}, {RecordKind::kPaste, &settings.paste}, {RecordKind::kPathRef, &settings.path_ref}};
  for (const auto& [kind, rule] : kinds) {
    if (!rule->count_enabled && !rule->age_enabled) continue;
    std::vector<std::string> keep;
    // The kind has to match too: an id kept for paste does not hold back an OCR record with the
    // same id.
    for (const auto& [k, id] : keep_ids)
      if (k == kind) keep.push_back(id);
    storage::RetentionLimits limits;
    limits.count_limit_enabled = rule->count_enabled;
    limits.max_count = rule->max_count;
    // An age of 0 days is raised to 1, while 30 stays 30. With the age rule off, no age limit is
    // passed on.
    if (rule->age_enabled) limits.max_age_days = std::max<std::uint32_t>(rule->age_days, 1);
    auto selection = storage::retention_candidates_query(conn, kind, limits, now, keep);
    if (!selection) return std::unexpected(selection.error());
    if (selection->candidates.empty()) continue;
    const auto& k = storage::record_kind_table(kind);
    // The IS NULL test leaves a record that is already archived in its month. Only OCR rows get a
    // new row_version and updated_at_ms, so only that statement has a third parameter.
    const std::string sql = "UPDATE " + std::string(k.record_table) + " SET archived_month = ?2" +
                            (kind == RecordKind::kOcr ? ", row_version = row_version + 1, updated_at_ms = ?3" : "") +
                            " WHERE " + std::string(k.key_column) + " = ?1 AND archived_month IS NULL";
    auto& moved = kind == RecordKind::kOcr ? out.ocr : kind == RecordKind::kPaste ? out.paste : out.path_ref;
    auto& count = kind == RecordKind::kOcr ? out.ocr_count : kind == RecordKind::kPaste ? out.paste_count : out.path_ref_count;
    for (const auto& c : selection->candidates) {
      const std::string month = storage::archive_month_key(c.created_at_ms, now);
      // The time is bound as ?3 for OCR alone, since SQLite refuses a value for a parameter that
      // the statement does not have.
      auto r = kind == RecordKind::kOcr ? conn.execute(sql, c.record_pk, month, now) : conn.execute(sql, c.record_pk, month);
      if (!r) return std::unexpected(r.error());
      // A candidate whose update matched no row is neither counted nor listed, so the counts and
      // the ids describe the records actually moved.
      if (*r > 0) {
        count += static_cast<std::uint64_t>(*r);
        moved.push_back(c.id);
      }
    }
    // Reported once per kind, after its loop, with the moved ids together.
    note_record_change(conn, kind, moved, RecordChange::kUpdated);
  }
  return out;
}

StorageResult<void> mark_lan_sync_clipboard_collected(Connection& conn, RecordKind kind, const std::string& id,
                                                      bool collected) {
  // The mark can only be set here: passing false leaves an existing mark in place.
  if (!collected) return {};
  const auto& k = storage::record_kind_table(kind);
  // json('true') stores a real boolean, which record_organization_read requires. The COALESCE is
  // needed for records without the mark, because NULL <> 'true' is NULL and would skip them.
  // Records already marked are not rewritten, and an unknown id changes nothing and still
  // succeeds.
  auto r = conn.execute("UPDATE " + std::string(k.record_table) +
                            " SET unknown_json = json_set(unknown_json, '$.lanSyncClipboardCollected', json('true')) "
                            "WHERE id = ?1 AND COALESCE(json_type(unknown_json, '$.lanSyncClipboardCollected'), '') <> 'true'",
                        id);
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::int64_t> next_ocr_sort_key(Connection& conn) {
  // An empty table gives 1, and a highest key of 41 gives 42. Deleted records count too, as there
  // is no filter. Nothing is reserved, so two calls without an insert between them give the same
  // key.
  return conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records");
}

}  // namespace tessmark::records
