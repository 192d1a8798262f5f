// The rows of records received from peers: the state the exchange compares and the writers
// of each part, all inside the caller's write transaction.
#include <algorithm>
#include <tuple>

#include "records/record_sync.h"
#include "records/record_sync_apply.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/hash.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::Row;
using storage::StorageError;

namespace {

// SQL identifiers can't be bound as parameters, so table and column names are spliced into the
// statement text. They come from the fixed per-kind table, while ids and values go in through ?n
// bindings.
std::string table_of(RecordKind kind) { return std::string(storage::record_kind_table(kind).record_table); }
std::string key_of(RecordKind kind) { return std::string(storage::record_kind_table(kind).key_column); }
// The JSON path of the extra-JSON membership. It has to name the same member that membership_from
// looks up, or a group could be read from one place and removed from another.
std::string group_member(RecordKind kind) { return kind == RecordKind::kOcr ? "$.imageGroup" : "$.recordGroup"; }

// Reads a membership out of a record's extra JSON. An absent or malformed one is not an error: it
// gives an empty optional, so one odd row can't stop the exchange. The position must be a
// non-negative JSON integer: 3 is accepted, while -1 or 3.0 leaves the record ungrouped.
StorageResult<std::optional<SyncMembership>> membership_from(const Json& extra, RecordKind kind) {
  const char* name = kind == RecordKind::kOcr ? "imageGroup" : "recordGroup";
  if (!extra.is_object() || !extra.contains(name)) return std::optional<SyncMembership>();
  const Json& g = extra[name];
  if (!g.is_object() || !g.contains("id") || !g["id"].is_string() || !g.contains("name") || !g["name"].is_string() ||
      !g.contains("position") || !g["position"].is_number_unsigned())
    return std::optional<SyncMembership>();  // not a membership the exchange knows: ungrouped
  SyncMembership m{g["id"].get<std::string>(), g["name"].get<std::string>(), g["position"].get<std::uint64_t>(), {}};
  // The creation time is optional. When it is missing or not an integer, the membership still
  // counts and created_at_ms keeps its initial value.
  if (g.contains("createdAtMs") && g["createdAtMs"].is_number_integer()) m.created_at_ms = g["createdAtMs"].get<std::int64_t>();
  return std::optional<SyncMembership>(std::move(m));
}

// Pin tables are keyed by the record's integer key, not its text id. A kind with no pin table for
// the scope is simply not pinned there, which is an answer and not a failure.
StorageResult<bool> pinned_in(Connection& conn, RecordKind kind, std::int64_t pk, std::string_view scope) {
  auto table = storage::record_kind_pin_table(kind, scope);
  if (!table) return false;
  std::string key = key_of(kind);
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM " + std::string(*table) + " WHERE " + key + " = ?1)", pk);
}

// The map between local group ids and wire keys is a temp table, so it belongs to this connection
// and is gone when the connection closes. The two unique constraints make it one-to-one within a
// kind: a local id has one wire key and a wire key has one local id.
StorageResult<void> ensure_group_keys(Connection& conn) {
  return conn.execute_batch(
      "CREATE TEMP TABLE IF NOT EXISTS tessmark_lan_group_keys (kind TEXT NOT NULL, local_id TEXT NOT NULL, "
      "wire_key TEXT NOT NULL, PRIMARY KEY (kind, local_id), UNIQUE (kind, wire_key)) WITHOUT ROWID");
}

// Adds hash and managed path of the record's file. A record without a file, or whose file row
// isn't found, succeeds with both fields left as they were. Needs out.asset_file_pk to be filled
// in first.
StorageResult<void> fill_file(Connection& conn, SyncRecordRow& out) {
  if (!out.asset_file_pk) return {};
  auto file = conn.query_row(
      "SELECT sha256, managed_path FROM asset_files WHERE asset_file_pk = ?1",
      [](const Row& r) -> StorageResult<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto sha = r.get_opt_text(0);
        if (!sha) return std::unexpected(sha.error());
        auto path = r.get_opt_text(1);
        if (!path) return std::unexpected(path.error());
        return std::pair{std::move(*sha), std::move(*path)};
      },
      *out.asset_file_pk);
  if (!file) return std::unexpected(file.error());
  if (*file) {
    if ((*file)->first) {
      std::string sha = *(*file)->first;
      // Hashes are brought to lower case so that two spellings of the same digest compare equal;
      // the rendered hash in fill_annotation gets the same through SQL lower(). The unsigned char
      // parameter matters because std::tolower is undefined for negative values.
      std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
      out.asset_sha256 = std::move(sha);
    }
    out.asset_managed_path = (*file)->second;
  }
  return {};
}

// Annotations hang on the source image, not on the record, so this looks them up by the image's
// file key and applies to OCR records alone. The LEFT JOIN keeps the annotation even if the
// rendered file has no row; its hash is then NULL and stays empty.
StorageResult<void> fill_annotation(Connection& conn, SyncRecordRow& out) {
  if (out.kind != RecordKind::kOcr || !out.asset_file_pk) return {};
  auto a = conn.query_row(
      "SELECT d.document_json, d.source_width, d.source_height, d.output_width, d.output_height, "
      "d.rendered_asset_file_pk, lower(f.sha256) FROM annotation_documents d LEFT JOIN asset_files f ON "
      "f.asset_file_pk = d.rendered_asset_file_pk WHERE d.source_asset_file_pk = ?1",
      [](const Row& r) -> StorageResult<SyncAnnotationRow> {
        SyncAnnotationRow a;
        auto doc = r.get_json(0);
        if (!doc) return std::unexpected(doc.error());
        a.document = std::move(*doc);
        // The order of these pointers must follow columns 1 to 5 of the SELECT: index 0 takes
        // column 1, source_width, and index 4 takes column 5, the rendered file's key. Changing
        // one list without the other would put values in the wrong fields without an error.
        std::int64_t* sizes[] = {&a.source_width, &a.source_height, &a.output_width, &a.output_height,
                                 &a.rendered_asset_file_pk};
        for (int i = 0; i < 5; ++i) {
          auto v = r.get_i64(i + 1);
          if (!v) return std::unexpected(v.error());
          *sizes[i] = *v;
        }
        auto sha = r.get_opt_text(6);
        if (!sha) return std::unexpected(sha.error());
        a.rendered_sha256 = std::move(*sha);
        return a;
      },
      *out.asset_file_pk);
  if (!a) return std::unexpected(a.error());
  out.annotation = std::move(*a);
  return {};
}

// Fills group, wire key, tags, note and pins. It depends on out.kind, out.id and out.pk being set
// already, since stored groups and notes are found by text id but tags and pins by integer key.
StorageResult<void> fill_organisation(Connection& conn, SyncRecordRow& out, const Json& extra) {
  // As the sender reads it: the stored content group first, else the one in the extra JSON.
  auto stored = record_stored_group_read(conn, out.kind, out.id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    out.group = SyncMembership{(*stored)->id, (*stored)->name, (*stored)->position, (*stored)->created_at_ms};
  } else {
    auto group = membership_from(extra, out.kind);
    if (!group) return std::unexpected(group.error());
    out.group = std::move(*group);
  }
  if (out.group) {
    // The read path doesn't create the key table; it asks whether one exists. Selecting from a
    // missing table would fail the whole read, whereas without a table the group is just reported
    // with no wire key.
    auto present = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = 'tessmark_lan_group_keys')");
    if (!present) return std::unexpected(present.error());
    if (*present) {
      auto key = conn.query_row(
          "SELECT wire_key FROM temp.tessmark_lan_group_keys WHERE kind = ?1 AND local_id = ?2",
          [](const Row& r) { return r.get_text(0); }, storage::record_kind_text(out.kind), out.group->id);
      if (!key) return std::unexpected(key.error());
      out.group_wire_key = std::move(*key);
    }
  }
  // Tags whose id begins with "system:" are left out, so the list holds the names that
  // sync_tags_replace can write back. That function keeps a record's system tags by itself.
  auto tags = conn.query_all(
      "SELECT t.name FROM " + std::string(storage::record_kind_table(out.kind).tag_table) +
          " l JOIN tags t ON t.tag_pk = l.tag_pk WHERE l." + key_of(out.kind) + " = ?1 AND t.id NOT LIKE 'system:%'",
      [](const Row& r) { return r.get_text(0); }, out.pk);
  if (!tags) return std::unexpected(tags.error());
  out.tag_names = std::move(*tags);
  // The query gives no order, so the names are sorted here. Two reads of the same set of tags then
  // yield the same list, whatever order SQLite returns the links in.
  std::sort(out.tag_names.begin(), out.tag_names.end());
  auto note = conn.query_row(
      "SELECT content, updated_at_ms FROM record_notes WHERE kind = ?1 AND record_id = ?2",
      [](const Row& r) -> StorageResult<std::pair<std::string, std::int64_t>> {
        auto text = r.get_text(0);
        if (!text) return std::unexpected(text.error());
        auto at = r.get_i64(1);
        if (!at) return std::unexpected(at.error());
        return std::pair{std::move(*text), *at};
      },
      storage::record_kind_text(out.kind), out.id);
  if (!note) return std::unexpected(note.error());
  // Text and time are assigned together from the pair. With no note row both keep their initial
  // values.
  if (*note) std::tie(out.note, out.note_updated_at_ms) = std::move(**note);
  // The two arrays run in parallel: scopes[i] decides which flag pins[i] points to, so an entry
  // added to one needs its partner at the same index and a higher loop bound.
  bool* pins[] = {&out.pin_history, &out.pin_favorites, &out.pin_archive};
  const char* scopes[] = {"history", "favorites", "archive"};
  for (int i = 0; i < 3; ++i) {
    auto p = pinned_in(conn, out.kind, out.pk, scopes[i]);
    if (!p) return std::unexpected(p.error());
    *pins[i] = *p;
  }
  return {};
}

}  // namespace

// Gathers everything the exchange compares about one record. An unknown id gives an empty
// optional, and so does an OCR record with deleted_at_ms set; the other two kinds have no such
// test. The kind-specific branch must run first, because the shared steps below work from the pk,
// file key and extra JSON that it collects.
StorageResult<std::optional<SyncRecordRow>> sync_record_row_read(Connection& conn, RecordKind kind,
                                                                 const std::string& id) {
  SyncRecordRow out;
  out.kind = kind;
  out.id = id;
  Json extra;
  if (kind == RecordKind::kOcr) {
    auto row = conn.query_row("SELECT " + std::string(storage::kOcrRecordColumns) +
                                  " FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                              storage::ocr_record_from_row, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SyncRecordRow>();
    // Versions live in their own table and have to be fetched separately. ORDER BY ordinal
    // restores the sequence sync_ocr_content_write stored them in.
    auto versions = conn.query_all("SELECT " + std::string(storage::kOcrVersionColumns) +
                                       " FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal",
                                   storage::ocr_version_from_row, (*row)->record_pk);
    if (!versions) return std::unexpected(versions.error());
    (*row)->versions = std::move(*versions);
    // The keys and the extra JSON are copied out before the row is moved into out.ocr; after the
    // move its members can't be relied on. The other branches keep the same order.
    out.pk = (*row)->record_pk;
    out.asset_file_pk = (*row)->image_asset_file_pk;
    extra = (*row)->unknown_json;
    out.ocr = std::move(**row);
  } else if (kind == RecordKind::kPaste) {
    auto row = conn.query_row("SELECT " + std::string(storage::kPasteItemColumns) + " FROM paste_items WHERE id = ?1",
                              storage::paste_item_from_row, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SyncRecordRow>();
    out.pk = (*row)->item_pk;
    out.asset_file_pk = (*row)->asset_file_pk;
    extra = (*row)->unknown_json;
    out.paste = std::move(**row);
  } else {
    auto row = conn.query_row("SELECT " + std::string(storage::kPathReferenceColumns) +
                                  " FROM path_references WHERE id = ?1",
                              storage::path_reference_from_row, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SyncRecordRow>();
    out.pk = (*row)->path_ref_pk;
    out.asset_file_pk = (*row)->backup_asset_file_pk;
    extra = (*row)->unknown_json;
    out.path = std::move(**row);
  }
  out.favorite = storage::json_is_favorite(extra);
  // Only a JSON true counts; the number 1 or the string "true" does not. The object and contains
  // tests come first because operator[] on a non-const value throws for most non-objects and
  // inserts a null for a missing member.
  out.collected = extra.is_object() && extra.contains("lanSyncClipboardCollected") &&
                  extra["lanSyncClipboardCollected"] == true;
  if (auto r = fill_file(conn, out); !r) return std::unexpected(r.error());
  if (auto r = fill_annotation(conn, out); !r) return std::unexpected(r.error());
  if (auto r = fill_organisation(conn, out, extra); !r) return std::unexpected(r.error());
  return std::optional<SyncRecordRow>(std::move(out));
}

// Unlike sync_record_row_read, this has no deleted_at_ms condition. For an OCR record marked as
// deleted it returns true while the row read returns nothing, so the two answers aren't
// interchangeable: this one says whether the id is taken.
StorageResult<bool> sync_record_id_exists(Connection& conn, RecordKind kind, const std::string& id) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM " + table_of(kind) + " WHERE id = ?1)", id);
}

// Creates a bare OCR row with an empty result and row version 1; text, status, engine and versions
// are the job of sync_ocr_content_write, which needs the key returned here.
StorageResult<std::int64_t> sync_ocr_record_insert(Connection& conn, const std::string& id, std::int64_t timestamp_ms,
                                                   std::optional<std::int64_t> image_pk, std::int64_t now_ms) {
  // The new record sorts after all existing ones, deleted ones included: with a highest key of 41
  // it gets 42, and in an empty table COALESCE turns the NULL maximum into 0, giving 1.
  auto sort_key = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records");
  if (!sort_key) return std::unexpected(sort_key.error());
  auto r = conn.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, row_version, unknown_json, "
      "created_at_ms, updated_at_ms) VALUES (?1, ?2, '', ?3, ?4, 1, '{}', ?5, ?5)",
      id, timestamp_ms, image_pk, *sort_key, now_ms);
  if (!r) return std::unexpected(r.error());
  // Must be read before any other insert on this connection, since SQLite remembers just the
  // latest rowid.
  return conn.last_insert_rowid();
}

// Overwrites the content fields and the complete list of versions. It leaves row_version and
// updated_at_ms alone, so several writers can change one record and the caller then calls
// sync_ocr_row_version_bump once. A failure after the DELETE leaves the versions incomplete until
// the caller's transaction is rolled back.
StorageResult<void> sync_ocr_content_write(Connection& conn, std::int64_t record_pk, const SyncOcrContent& c) {
  auto r = conn.execute(
      "UPDATE ocr_records SET timestamp_ms = ?2, result = ?3, ocr_status = ?4, prompt_name = ?5, prompt_text = ?6, "
      "engine = ?7, model = ?8 WHERE record_pk = ?1",
      record_pk, c.timestamp_ms, c.result, c.ocr_status, c.prompt_name, c.prompt_text, c.engine, c.model);
  if (!r) return std::unexpected(r.error());
  if (auto d = conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", record_pk); !d)
    return std::unexpected(d.error());
  // Ordinals are renumbered from the vector's order, not taken from the sender: three versions
  // become 0, 1 and 2. An empty vector leaves the record with no versions.
  std::int64_t ordinal = 0;
  for (const auto& v : c.versions) {
    auto ins = conn.execute(
        "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
        "timestamp_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        v.id, record_pk, ordinal++, v.result, v.prompt_name, v.prompt_text, v.engine, v.model, v.timestamp_ms);
    if (!ins) return std::unexpected(ins.error());
  }
  return {};
}

// Points the record at another image and nothing more; as with the content write, the version bump
// is a separate call.
StorageResult<void> sync_ocr_image_set(Connection& conn, std::int64_t record_pk, std::int64_t image_pk) {
  auto r = conn.execute("UPDATE ocr_records SET image_asset_file_pk = ?2 WHERE record_pk = ?1", record_pk, image_pk);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The increment is done in SQL on the stored value, so the caller needn't know the current
// version. A key that matches no row changes nothing and still reports success.
StorageResult<void> sync_ocr_row_version_bump(Connection& conn, std::int64_t record_pk, std::int64_t now_ms) {
  auto r = conn.execute("UPDATE ocr_records SET row_version = row_version + 1, updated_at_ms = ?2 WHERE record_pk = ?1",
                        record_pk, now_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// An empty optional means the image has no annotation. A caller that still needs the rendered
// file's key must ask before sync_annotation_clear, because the row holding it is gone afterwards.
StorageResult<std::optional<std::int64_t>> sync_annotation_rendered_pk(Connection& conn,
                                                                       std::int64_t source_asset_file_pk) {
  return conn.query_row("SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                        [](const Row& r) { return r.get_i64(0); }, source_asset_file_pk);
}

StorageResult<void> sync_annotation_clear(Connection& conn, std::int64_t source_asset_file_pk) {
  auto r = conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", source_asset_file_pk);
  if (!r) return std::unexpected(r.error());
  return {};
}

// One annotation per source image: the upsert replaces all fields of an existing row, so no
// earlier size or rendered file can linger beside a new document. a.rendered_sha256 is not
// written; the read derives it by joining the rendered file's row.
StorageResult<void> sync_annotation_write(Connection& conn, std::int64_t source_asset_file_pk,
                                          const SyncAnnotationRow& a, std::int64_t now_ms) {
  auto r = conn.execute(
      "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
      "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(source_asset_file_pk) DO UPDATE SET rendered_asset_file_pk = excluded.rendered_asset_file_pk, "
      "document_json = excluded.document_json, source_width = excluded.source_width, source_height = "
      "excluded.source_height, output_width = excluded.output_width, output_height = excluded.output_height, "
      "updated_at_ms = excluded.updated_at_ms",
      source_asset_file_pk, a.rendered_asset_file_pk, a.document.dump(), a.source_width, a.source_height,
      a.output_width, a.output_height, now_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Sets a flag in the record's extra JSON and keeps its other members; setting it twice has the
// same result. Any mark other than the first two falls through to the collected flag, so a new
// SyncMark value needs its own case here.
StorageResult<void> sync_mark_set(Connection& conn, RecordKind kind, const std::string& id, SyncMark mark) {
  const char* member = mark == SyncMark::kSyncReceived       ? "$.lanSyncReceived"
                       : mark == SyncMark::kTransferReceived ? "$.lanTransferReceived"
                                                             : "$.lanSyncClipboardCollected";
  // json('true') stores a real boolean. A plain 'true' would be stored as a string, and the
  // collected test in sync_record_row_read would not accept it. The path, unlike the table name,
  // is a value and can be bound.
  auto r = conn.execute("UPDATE " + table_of(kind) + " SET unknown_json = json_set(unknown_json, ?2, json('true')) "
                        "WHERE id = ?1",
                        id, member);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Being a favourite is expressed as a time: setting it stores now_ms, replacing an earlier time,
// and clearing it removes the member. now_ms must be above zero, since sync_record_is_favorite
// tests for > 0.
StorageResult<void> sync_favorite_write(Connection& conn, RecordKind kind, const std::string& id, bool favorite,
                                        std::int64_t now_ms) {
  std::string table = table_of(kind);
  auto r = favorite ? conn.execute("UPDATE " + table + " SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2) "
                                   "WHERE id = ?1",
                                   id, now_ms)
                    : conn.execute("UPDATE " + table + " SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') "
                                   "WHERE id = ?1",
                                   id);
  if (!r) return std::unexpected(r.error());
  if (!favorite) {
    // A record that is no favourite keeps no pin on the favourites page.
    auto pins = storage::record_kind_pin_table(kind, "favorites");
    if (pins) {
      // The pin table holds integer keys, so the text id is translated by a subquery. If no record
      // has the id, the subquery is NULL, the comparison matches nothing and no pin is deleted.
      auto d = conn.execute("DELETE FROM " + std::string(*pins) + " WHERE " + key_of(kind) + " = (SELECT " +
                                key_of(kind) + " FROM " + table + " WHERE id = ?1)",
                            id);
      if (!d) return std::unexpected(d.error());
    }
  }
  return {};
}

// Translates a peer's group key to the local group id, or gives an empty optional if this
// connection hasn't remembered one. The table is created first so that the first lookup finds no
// row and doesn't fail on a missing table.
StorageResult<std::optional<std::string>> sync_group_local_id(Connection& conn, RecordKind kind,
                                                              const std::string& wire_key) {
  if (auto e = ensure_group_keys(conn); !e) return std::unexpected(e.error());
  return conn.query_row("SELECT local_id FROM temp.tessmark_lan_group_keys WHERE kind = ?1 AND wire_key = ?2",
                        [](const Row& r) { return r.get_text(0); }, storage::record_kind_text(kind), wire_key);
}

// The first pairing wins. With (g1, w1) stored, both (g1, w2) and (g2, w1) hit a unique constraint
// and are dropped, yet the call succeeds. A caller that must know which pairing holds has to look
// it up with sync_group_local_id.
StorageResult<void> sync_group_key_remember(Connection& conn, RecordKind kind, const std::string& local_id,
                                            const std::string& wire_key) {
  if (auto e = ensure_group_keys(conn); !e) return std::unexpected(e.error());
  auto r = conn.execute("INSERT INTO temp.tessmark_lan_group_keys VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                        storage::record_kind_text(kind), local_id, wire_key);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Counts the group's members besides this record, across both forms of membership. A stored
// membership takes precedence over one in the extra JSON, as in fill_organisation, and the NOT
// EXISTS keeps a record carrying both from counting twice. With A and B stored, B also naming the
// group in its JSON and C naming it there alone, the answer for A is 1 + 1 = 2.
StorageResult<std::int64_t> sync_group_other_members(Connection& conn, RecordKind kind, const std::string& id,
                                                     const std::string& group_id) {
  return conn.query_value<std::int64_t>(
      "SELECT (SELECT count(*) FROM content_group_members WHERE kind = ?3 AND group_id = ?2 AND record_id <> ?1) + "
      "(SELECT count(*) FROM " + table_of(kind) + " r WHERE r.id <> ?1 AND json_extract(r.unknown_json, '" +
          group_member(kind) + ".id') = ?2 AND NOT EXISTS (SELECT 1 FROM content_group_members m WHERE m.kind = ?3 "
          "AND m.record_id = r.id))",
      id, group_id, storage::record_kind_text(kind));
}

// The membership lands in the content-group tables the lists read; the extra-JSON form a
// record may still carry goes, so it cannot come back once the stored one is cleared.
StorageResult<void> sync_group_write(Connection& conn, RecordKind kind, const std::string& id,
                                     const std::optional<SyncMembership>& m) {
  const std::string_view kind_text = storage::record_kind_text(kind);
  // json_type gives SQL NULL just when the member is absent, so rows without it are not rewritten,
  // while an explicit JSON null is still removed. From here r is carried through the steps: each
  // runs only if the one before succeeded, and the single check at the end reports the first
  // error.
  auto r = conn.execute("UPDATE " + table_of(kind) + " SET unknown_json = json_remove(unknown_json, '" +
                            group_member(kind) + "') WHERE id = ?1 AND json_type(unknown_json, '" + group_member(kind) +
                            "') IS NOT NULL",
                        id);
  // The old membership goes first, so the record ends up in one group at most. Without a new
  // membership the work stops here and the record is ungrouped; its former group row stays in
  // content_groups.
  if (r) r = conn.execute("DELETE FROM content_group_members WHERE kind = ?1 AND record_id = ?2", kind_text, id);
  // The group row is written before the member that refers to it. For a group already known, the
  // name follows the sender but the stored creation time is kept.
  if (r && m)
    r = conn.execute("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(id) DO UPDATE SET name = excluded.name",
                     m->id, m->name, m->created_at_ms);
  if (r && m)
    r = conn.execute("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, ?4)",
                     kind_text, id, m->id, static_cast<std::int64_t>(m->position));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Replaces the record's ordinary tags with the given names, creating tags that don't exist yet. An
// empty list of names leaves just the system tags.
StorageResult<void> sync_tags_replace(Connection& conn, RecordKind kind, const std::string& id,
                                      const std::vector<std::string>& names) {
  auto current = storage::record_tag_ids(conn, kind, id);
  if (!current) return std::unexpected(current.error());
  // The list starts with the system tags the record already has, because the set at the end is
  // given one complete list and the sender's names don't include them.
  std::vector<std::string> ids = storage::system_tag_ids_only(*current);
  for (const auto& raw : names) {
    auto normal = storage::normalize_tag_name(raw);
    if (!normal) return std::unexpected(normal.error());
    // The lookup uses the normalised key, not the display name, so an existing tag is reused with
    // the spelling it has locally.
    auto found = conn.query_row("SELECT id FROM tags WHERE name_key = ?1", [](const Row& r) { return r.get_text(0); },
                                normal->second);
    if (!found) return std::unexpected(found.error());
    std::string tag_id;
    if (*found) {
      tag_id = **found;
    } else {
      // SQLite makes the id: 16 random bytes become 32 hex digits after the "tag_" prefix.
      auto fresh = conn.query_value<std::string>("SELECT 'tag_' || lower(hex(randomblob(16)))");
      if (!fresh) return std::unexpected(fresh.error());
      tag_id = *fresh;
      auto ins = conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3)", tag_id, normal->first,
                              normal->second);
      if (!ins) return std::unexpected(ins.error());
    }
    // Two names with the same key lead to the same tag, as the second finds what the first
    // inserted. This test keeps the id from being listed twice.
    if (std::find(ids.begin(), ids.end(), tag_id) == ids.end()) ids.push_back(std::move(tag_id));
  }
  auto set = storage::record_tags_set_quiet(conn, kind, id, ids);
  if (!set) return std::unexpected(set.error());
  return {};
}

// For a record without favoriteAtMs, json_extract gives NULL and so does the comparison; COALESCE
// turns that into false. A time of 0 is false as well.
StorageResult<bool> sync_record_is_favorite(Connection& conn, RecordKind kind, const std::string& id) {
  return conn.query_value<bool>("SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM " +
                                    table_of(kind) + " WHERE id = ?1",
                                id);
}

// The members land in the content-group tables the lists read. The count the sender gave
// has no column there: each member keeps it as $.lanTransferCount, for the test that the
// group still tells one story. Members an older version wrote in the extra-JSON form are
// tested as well.
StorageResult<void> sync_transfer_group_join(Connection& conn, RecordKind kind, const std::string& id,
                                             const SyncTransferGroup& g) {
  // Both checks come before the first write, so a refused join changes nothing. The first one
  // tests the group against the members it has, the second tests the joining record.
  const std::string table = table_of(kind);
  const std::string member = group_member(kind);
  const std::string_view kind_text = storage::record_kind_text(kind);
  const auto count = static_cast<std::int64_t>(g.count);
  const auto position = static_cast<std::int64_t>(g.position);
  // Looks for a member that disagrees on name, creation time or count, or another record at the
  // same position. IS NOT is used because it treats NULL as different, where != would give NULL
  // and let a member with no count pass. If a group of 3 has members at positions 0 and 1, joining
  // with count 4 or at position 1 conflicts, while count 3 at position 2 passes. A group with no
  // members yet has nothing to conflict with.
  auto conflict = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM content_group_members m JOIN content_groups cg ON cg.id = m.group_id "
      "JOIN " + table + " r ON r.id = m.record_id WHERE m.kind = ?7 AND m.group_id = ?1 AND (cg.name IS NOT ?2 OR "
      "cg.created_at_ms IS NOT ?3 OR json_extract(r.unknown_json, '$.lanTransferCount') IS NOT ?4 OR "
      "(m.position = ?5 AND m.record_id != ?6))) OR EXISTS(SELECT 1 FROM " + table +
          " WHERE json_extract(unknown_json, '" + member + ".id') = ?1 AND (json_extract(unknown_json, '" + member +
          ".name') IS NOT ?2 OR json_extract(unknown_json, '" + member + ".createdAtMs') IS NOT ?3 OR " +
          "json_extract(unknown_json, '" + member + ".transferCount') IS NOT ?4 OR (json_extract(unknown_json, '" +
          member + ".position') = ?5 AND id != ?6)))",
      g.id, g.name, g.created_at_ms, count, position, id, kind_text);
  if (!conflict) return std::unexpected(conflict.error());
  if (*conflict) return std::unexpected(StorageError::invalid_data("SYNC_TRANSFER_CHANGED"));
  // Only a record without a group joins, and only a record that is there.
  auto free = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM " + table + " WHERE id = ?1 AND json_type(unknown_json, '" + member +
          "') IS NULL) AND NOT EXISTS(SELECT 1 FROM content_group_members WHERE kind = ?2 AND record_id = ?1)",
      id, kind_text);
  if (!free) return std::unexpected(free.error());
  // Joining is not repeatable: a second call with the same record and data passes the conflict
  // test, which ignores the record's own position, and then fails here because it is already a
  // member. The error is the same as for a conflict, so the code alone doesn't tell the cases
  // apart.
  if (!*free) return std::unexpected(StorageError::invalid_data("SYNC_TRANSFER_CHANGED"));
  // Unlike sync_group_write, this also takes over the creation time. That matters for a group row
  // left behind without members: the next join compares against this time, so an old one would
  // make it fail.
  auto r = conn.execute("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, created_at_ms = excluded.created_at_ms",
                        g.id, g.name, g.created_at_ms);
  if (r)
    r = conn.execute("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, ?4)",
                     kind_text, id, g.id, position);
  // The count has to be written along with the membership. Without it the next record's join would
  // find NULL where it expects the count and report a conflict.
  if (r)
    r = conn.execute("UPDATE " + table + " SET unknown_json = json_set(unknown_json, '$.lanTransferCount', ?2) "
                     "WHERE id = ?1",
                     id, count);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Keeps a text as an extra version of a paste item. Returns true if a version was added, and false
// if the item is unknown or this text was already kept for it.
StorageResult<bool> sync_paste_text_version_keep(Connection& conn, const std::string& id, const std::string& text,
                                                 std::int64_t now_ms) {
  auto pk = conn.query_row("SELECT item_pk FROM paste_items WHERE id = ?1",
                           [](const Row& r) { return r.get_i64(0); }, id);
  if (!pk) return std::unexpected(pk.error());
  if (!*pk) return false;
  // Version ids are unique across items: the item's id is part of the name.
  const std::string version = "lan-conflict:" + sha256_hex(id + "\n" + text).substr(0, 32);
  // The edits row holds the item's next ordinal. It must exist before the insert below, which
  // selects from it and would otherwise add nothing.
  auto r = conn.execute("INSERT OR IGNORE INTO paste_text_edits(item_pk) VALUES (?1)", **pk);
  if (!r) return std::unexpected(r.error());
  // The version id is derived from item id and text, so the same text always yields the same id
  // and NOT EXISTS turns a repeat into zero inserted rows.
  auto added = conn.execute(
      "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) "
      "SELECT ?2, item_pk, next_ordinal, ?3, ?4 FROM paste_text_edits WHERE item_pk = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM paste_text_versions WHERE id = ?2)",
      **pk, version, now_ms, text);
  if (!added) return std::unexpected(added.error());
  // Returning before the counter moves keeps a repeat from using up an ordinal. If next_ordinal is
  // 4, the first call stores the version as 4 and raises the counter to 5; calling again with the
  // same text leaves it at 5.
  if (*added == 0) return false;
  r = conn.execute("UPDATE paste_text_edits SET next_ordinal = next_ordinal + 1 WHERE item_pk = ?1", **pk);
  if (!r) return std::unexpected(r.error());
  return true;
}

StorageResult<void> sync_paste_item_insert(Connection& conn, const SyncPasteWrite& p) {
  // The extra JSON starts as an empty object, not NULL, because json_set on NULL yields NULL and
  // later marks or a favourite time would be lost.
  auto r = conn.execute(
      "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}')",
      p.id, p.is_image ? "image" : "text", p.text, p.asset_file_pk, p.filename, p.byte_size, p.line_count,
      p.modified_at_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Rewrites the content of an existing item. The kind is fixed at insert, so p.is_image has no
// effect here, and the extra JSON with its marks is kept. An id that matches no row is not
// reported.
StorageResult<void> sync_paste_item_update(Connection& conn, const SyncPasteWrite& p) {
  auto r = conn.execute(
      "UPDATE paste_items SET text_content = ?2, asset_file_pk = ?3, filename = ?4, byte_size = ?5, line_count = ?6, "
      "modified_at_ms = ?7 WHERE id = ?1",
      p.id, p.text, p.asset_file_pk, p.filename, p.byte_size, p.line_count, p.modified_at_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Inserts the reference with an empty extra object, for the same reason as a paste item. The
// original path and the backup's path and file key are stored as given.
StorageResult<void> sync_path_reference_insert(Connection& conn, const SyncPathReferenceWrite& p) {
  auto r = conn.execute(
      "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
      "created_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}')",
      p.id, p.original_path, p.backup_asset_file_pk, p.backup_path, p.filename, p.byte_size, p.created_at_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Changes the time alone, for when an item's content should stay as it is.
StorageResult<void> sync_paste_item_time_set(Connection& conn, const std::string& id, std::int64_t modified_at_ms) {
  auto r = conn.execute("UPDATE paste_items SET modified_at_ms = ?2 WHERE id = ?1", id, modified_at_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tessmark::records
