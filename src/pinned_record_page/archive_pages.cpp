// The archive page routine (plain keyset pages and pinned-first pages through the ordering
// cache) and the items of the paste and path-reference archives.
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/page_cache.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

// Builds one page of the paste, path-reference or OCR archive and turns a finished page into JSON.
// Each public page function packs its kind, count label and item builder into a KindPage and hands
// it to archive_page. That routine lists ids by keyset or through the pinned-first slice, builds
// the items one at a time, and attaches search excerpts last, since they are written into finished
// items. Listing, item building and excerpts do not share one transaction, so the store may change
// between them. The query is expected to come from archive_cursor_decode, which fixes its limit,
// hash and decoded cursor.
constexpr std::int64_t kUnpinned = INT64_MAX;

// The page total is unsigned, and a plain cast would wrap: -1 would become 18446744073709551615. A
// negative count is therefore an integrity error, with the label telling which list produced it.
StorageResult<std::uint64_t> sql_count_to_usize(std::int64_t count, std::string_view label) {
  if (count < 0)
    return std::unexpected(
        StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(count)));
  return static_cast<std::uint64_t>(count);
}

// The column carries the table alias of the filter SQL, r for OCR and p for the other two, so it
// must agree with the alias that archive_page picks for its key statement. Pastes are stamped by
// modification and path references by creation.
std::string_view stamp_column(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return "r.sort_key";
    case RecordKind::kPaste: return "p.modified_at_ms";
    case RecordKind::kPathRef: return "p.created_at_ms";
  }
  return "";
}

StorageError no_data_dir() {
  return StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset");
}

// Tag ids of a record that must still exist, read on a locked connection.
StorageResult<std::vector<std::string>> record_tag_ids_strict(Connection& conn, RecordKind kind, const std::string& id) {
  const auto& t = storage::record_kind_table(kind);
  // Trimming serves this test alone; the lookup below binds the id as it was given. A blank id is
  // reported as invalid data, apart from the not_found of an id that matches no row.
  if (trim_search(id).empty()) return std::unexpected(StorageError::invalid_data(std::string(t.label) + " ID 不能为空"));
  // A table name cannot be a bound parameter, so it is joined in from the kind's own table entry,
  // while the id is bound as ?1.
  auto stmt = conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM " + std::string(t.record_table) + " WHERE id = ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(id); !b) return std::unexpected(b.error());
  // SELECT EXISTS yields exactly one row whether or not the record is there, so step is checked
  // for failure alone and the answer is read from the column.
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  auto exists = stmt->row().get_bool(0);
  if (!exists) return std::unexpected(exists.error());
  stmt->reset();
  // Without this test a deleted record could pass for one that merely has no tags.
  if (!*exists) return std::unexpected(StorageError::not_found(std::string(t.label), id));
  return storage::record_tag_ids(conn, kind, id);
}

// Runs `body` on one locked connection inside one read transaction.
template <class T>
StorageResult<T> with_read(StorageState& store, const std::function<StorageResult<T>(Connection&)>& body) {
  // The guard lives until the function returns, so the lock covers the whole transaction and the
  // hand-over of the result.
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  // The transaction callback returns no value, so the result leaves through this variable. It is
  // filled before the callback reports success, which is why it can be dereferenced once r has
  // been checked.
  std::optional<T> out;
  auto r = read_transaction(guard->connection(), [&]() -> StorageResult<void> {
    auto v = body(guard->connection());
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*out);
}

// With manual_key set, as for path references, the object also gets clipboardManuallySaved and,
// when there is a time, clipboardCollectedAt. Paste items pass false and lack both keys.
void put_flags(Json& j, const RecordFlags& f, bool manual_key) {
  if (manual_key) j["clipboardManuallySaved"] = f.clipboard_manually_saved;
  j["clipboardCollected"] = f.clipboard_collected;
  if (manual_key && f.clipboard_collected_at) j["clipboardCollectedAt"] = *f.clipboard_collected_at;
  j["lanSyncReceived"] = f.lan_sync_received;
  j["lanTransferReceived"] = f.lan_transfer_received;
  j["privacyReviewPending"] = f.privacy_review_pending;
}

// (path, status) of a paste item's file as the archive lists it.
StorageResult<std::pair<std::string, std::string>> paste_file_resolve(StorageState& store, const storage::PasteItemRow& row) {
  // An image must resolve to a verified file: an empty result or a failed check is returned as an
  // error, which also ends the page being built. A text paste below is still listed, with its
  // trouble told in the status.
  if (row.kind == storage::PasteItemKind::kImage) {
    auto path = storage::asset_file_resolve_verified(store, row.asset_file_pk);
    if (!path) return std::unexpected(path.error());
    if (!*path) return std::unexpected(StorageError::integrity("paste item " + row.id + " 没有关联的文件路径"));
    return std::pair{utf8_lossy(**path), std::string("ready")};
  }
  // The path of a text paste is read from its asset row and not from the verification, so the item
  // can still name the file when that file is missing or changed.
  auto asset = storage::storage_get_asset_file(store, row.asset_file_pk);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::unexpected(StorageError::integrity("文本 paste " + row.id + " 缺少资源记录"));
  std::string path;
  // A managed path is resolved against the data directory and takes precedence when the row also
  // holds an external path. With neither, there is nothing to show and the row counts as damaged.
  if ((*asset)->managed_path) {
    auto dir = store.data_dir();
    if (!dir) return std::unexpected(no_data_dir());
    auto resolved = storage::managed_path_resolve(*dir, *(*asset)->managed_path);
    if (!resolved) return std::unexpected(resolved.error());
    path = *resolved;
  } else if ((*asset)->external_path) {
    path = *(*asset)->external_path;
  } else {
    return std::unexpected(StorageError::integrity("文本 paste " + row.id + " 缺少文件路径"));
  }
  // Three outcomes become a status: a path gives ready, an empty result gives missing, and an
  // integrity error gives changed. Other errors say nothing about the file itself and are passed
  // on.
  auto verified = storage::asset_file_resolve_verified(store, row.asset_file_pk);
  std::string status;
  if (verified) {
    status = *verified ? "ready" : "missing";
  } else if (verified.error().kind == StorageError::Kind::kIntegrity) {
    status = "changed";
  } else {
    return std::unexpected(verified.error());
  }
  // JSON strings must be UTF-8 while a file name on disk may hold other bytes, hence the lossy
  // conversion.
  return std::pair{utf8_lossy(path), status};
}

// Works in three steps: the database facts in one read transaction, then the file, then the JSON.
// A failure in any of them returns an error and no partial item.
StorageResult<Json> paste_archive_item_build(StorageState& store, const storage::PasteItemRow& row) {
  // The defaults describe a paste without a row in paste_text_edits: no last edit, no selected
  // version and a count of 0.
  struct Facts {
    std::vector<std::string> tags;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> restored_at, last_edited;
    std::optional<std::string> selected_version;
    std::int64_t version_count = 0;
  };
  auto facts = with_read<Facts>(store, [&](Connection& conn) -> StorageResult<Facts> {
    Facts f;
    auto tags = record_tag_ids_strict(conn, RecordKind::kPaste, row.id);
    if (!tags) return std::unexpected(tags.error());
    f.tags = std::move(*tags);
    auto created = conn.query_row(
        "SELECT created_at_ms FROM record_activity WHERE kind=?1 AND record_id=?2",
        [](const storage::Row& r) { return r.get_i64(0); }, std::string("paste"), row.id);
    if (!created) return std::unexpected(created.error());
    // A paste without an activity row shows its modification time as its creation time.
    f.created_at = created->value_or(row.modified_at_ms);
    auto restored = record_restored_at(conn, RecordKind::kPaste, row.id);
    if (!restored) return std::unexpected(restored.error());
    f.restored_at = *restored;
    // The version count is a subselect of the edits row, so it is read only when that row exists;
    // otherwise versionCount stays 0. The item key is bound once and serves both uses of ?1.
    auto stmt = conn.prepare_cached(
        "SELECT last_edited_at_ms, selected_version_id,\n(SELECT count(*) FROM paste_text_versions WHERE item_pk=?1)\n"
        "FROM paste_text_edits WHERE item_pk=?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(row.item_pk); !b) return std::unexpected(b.error());
    auto edited = stmt->read_one([&](const storage::Row& r) -> StorageResult<bool> {
      auto le = r.get_opt_i64(0);
      auto sv = r.get_opt_text(1);
      auto vc = r.get_i64(2);
      // The three columns are checked together and the first failure in column order is returned,
      // before any field of the facts is set.
      if (!le || !sv || !vc) return std::unexpected(!le ? le.error() : !sv ? sv.error() : vc.error());
      f.last_edited = *le;
      f.selected_version = *sv;
      f.version_count = std::max<std::int64_t>(*vc, 0);
      return true;
    });
    // Only a failed read stops here. Finding no edits row is normal and leaves the defaults in
    // place.
    if (!edited) return std::unexpected(edited.error());
    stmt->reset();
    return f;
  });
  if (!facts) return std::unexpected(facts.error());
  // The file is resolved after with_read has returned, so the connection lock taken for the facts
  // is not held during it.
  auto file = paste_file_resolve(store, row);
  if (!file) return std::unexpected(file.error());
  // The month is dereferenced further down, and an archive item without one contradicts being
  // archived, so it is an integrity error and not a null in the JSON.
  if (!row.archived_month) return std::unexpected(StorageError::integrity("paste item " + row.id + " 缺少 archived_month"));
  const RecordFlags flags = record_flags(RecordKind::kPaste, row.id, row.unknown_json, row.modified_at_ms);
  Json j = Json::object();
  j["createdAt"] = facts->created_at;
  // restoredAt is left out when there is none, while lastEditedAt and selectedVersionId are
  // written as null. Readers of the item have to treat the two forms differently.
  if (facts->restored_at) j["restoredAt"] = *facts->restored_at;
  j["lastEditedAt"] = facts->last_edited ? Json(*facts->last_edited) : Json(nullptr);
  j["versionCount"] = facts->version_count;
  j["selectedVersionId"] = facts->selected_version ? Json(*facts->selected_version) : Json(nullptr);
  j["id"] = row.id;
  put_flags(j, flags, false);
  j["path"] = file->first;
  j["filename"] = row.filename;
  j["kind"] = row.kind == storage::PasteItemKind::kText ? "text" : "image";
  // This is the starting preview. On a plain page with a search, attach_excerpts may replace it
  // with the passage that matched.
  j["preview"] = row.kind == storage::PasteItemKind::kText ? truncate_with_ellipsis(row.text_content.value_or(""), 200)
                                                           : std::string("[图片]");
  j["size"] = row.byte_size;
  j["line_count"] = row.line_count;
  j["modified"] = row.modified_at_ms;
  j["favoritedAt"] = flags.favorited_at ? Json(*flags.favorited_at) : Json(nullptr);
  j["fileStatus"] = file->second;
  j["archiveMonth"] = *row.archived_month;
  j["tagIds"] = facts->tags;
  return j;
}

}  // namespace

// Acquire ordering means that a reader who sees a generation published with a release store also
// sees the writes made before that store.
std::uint64_t read_generation(const StorageState& store) { return store.write_generation.load(std::memory_order_acquire); }

namespace {

StorageResult<Json> path_ref_archive_item(StorageState& store, const storage::PathReferenceRow& row) {
  // The tag read doubles as an existence check: if the record was deleted after its row was
  // fetched, this gives not_found as an error and not a skipped item.
  auto tags = with_read<std::vector<std::string>>(
      store, [&](Connection& conn) { return record_tag_ids_strict(conn, RecordKind::kPathRef, row.id); });
  if (!tags) return std::unexpected(tags.error());
  auto backup = storage::path_reference_backup_file(store, row);
  if (!backup) return std::unexpected(backup.error());
  const RecordFlags flags = record_flags(RecordKind::kPathRef, row.id, row.unknown_json, row.created_at_ms);
  // A record received by LAN sync is checked at its backup file when it has one. In every other
  // case the original path decides, even if a backup exists.
  const std::string checked = flags.lan_sync_received && *backup ? **backup : row.original_path;
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as absent and a directory counts as
  // present. Any other failure, such as a denied folder, also gives false.
  const bool exists = ::stat(checked.c_str(), &st) == 0;
  if (!row.archived_month) return std::unexpected(StorageError::integrity("文件引用 " + row.id + " 缺少 archived_month"));
  // This is a second, separate transaction, so the connection lock from the tag read is not held
  // across the file checks above.
  auto restored = with_read<std::optional<std::int64_t>>(
      store, [&](Connection& conn) { return record_restored_at(conn, RecordKind::kPathRef, row.id); });
  if (!restored) return std::unexpected(restored.error());
  Json j = Json::object();
  if (*restored) j["restoredAt"] = **restored;
  j["id"] = row.id;
  put_flags(j, flags, true);
  j["original_path"] = row.original_path;
  j["backup_path"] = *backup ? Json(utf8_lossy(**backup)) : Json(nullptr);
  j["filename"] = row.filename;
  j["size"] = row.byte_size;
  j["created_at"] = row.created_at_ms;
  j["timestamp"] = row.created_at_ms;
  j["exists"] = exists;
  j["archiveMonth"] = *row.archived_month;
  j["tagIds"] = *tags;
  // Path references omit favoritedAt when it is unset, whereas paste items write null.
  if (flags.favorited_at) j["favoritedAt"] = *flags.favorited_at;
  return j;
}

// Holds what differs between the archives, so that archive_page can stay one routine. The builders
// capture the store by reference, so a KindPage must not outlive the call that made it.
struct KindPage {
  RecordKind kind;
  std::string_view count_label;
  // The item of one listed id; none when the record is gone.
  std::function<StorageResult<std::optional<Json>>(const std::string&)> build;
  bool content_excerpts;  // plain pages replace `preview` by the content excerpt
};

// Changes the page's items in place, in up to two passes with a read transaction each. An item
// without an excerpt keeps what it had. It relies on each item carrying a string id, which the
// builders set.
StorageResult<void> attach_excerpts(StorageState& store, RecordPage& page, RecordKind kind, const std::string& search,
                                    bool content_pass) {
  if (content_pass) {
    auto r = with_read<int>(store, [&](Connection& conn) -> StorageResult<int> {
      for (Json& item : page.items) {
        auto e = search_content_excerpt(conn, kind, item["id"].get<std::string>(), search);
        if (!e) return std::unexpected(e.error());
        if (*e) item["preview"] = **e;
      }
      return 0;
    });
    if (!r) return std::unexpected(r.error());
  }
  auto r = with_read<int>(store, [&](Connection& conn) -> StorageResult<int> {
    for (Json& item : page.items) {
      // Items waiting for a privacy review get no note excerpt. An item without that key counts as
      // not waiting.
      if (item.value("privacyReviewPending", false)) continue;
      auto e = search_note_excerpt(conn, kind, item["id"].get<std::string>(), search);
      if (!e) return std::unexpected(e.error());
      if (*e) item["searchNoteExcerpt"] = **e;
    }
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The two modes take their position from different places: plain pages use q.cursor, already
// decoded, while the raw cursor argument is read only for pinned-first pages, where it is decoded
// against the pin query.
StorageResult<RecordPage> archive_page(StorageState& store, storage::RecordPageCache& cache, bool pinned_first,
                                       const ArchivePageQuery& q, const std::optional<std::string>& cursor,
                                       const KindPage& k) {
  RecordPage page;
  std::vector<std::pair<std::string, std::int64_t>> listed;  // id, display index (0: none)
  if (!pinned_first) {
    auto count_stmt = archive_page_sql(q, ListForm::kCount);
    if (!count_stmt) return std::unexpected(count_stmt.error());
    auto rows_stmt = archive_page_sql(q, ListForm::kPage);
    if (!rows_stmt) return std::unexpected(rows_stmt.error());
    struct Fetched {
      std::int64_t count = 0;
      std::vector<PageRow> rows;
    };
    // Count and rows are read in one transaction, so the total and the page describe the same
    // state of the store.
    auto fetched = with_read<Fetched>(store, [&](Connection& conn) -> StorageResult<Fetched> {
      Fetched f;
      // When this yields a result it supplies both the total and the rows, and the prepared SQL is
      // not run. An empty result falls through to the two statements.
      auto keyed = records::archive_rows_from_keys(store, conn, q);
      if (!keyed) return std::unexpected(keyed.error());
      if (*keyed) {
        f.count = static_cast<std::int64_t>((*keyed)->total);
        for (auto& r : (*keyed)->rows) f.rows.push_back({std::move(r.id), r.time, r.pk});
        return f;
      }
      auto cs = conn.prepare(count_stmt->sql);
      if (!cs) return std::unexpected(cs.error());
      if (auto b = storage::bind_sql_values(*cs, count_stmt->values); !b) return std::unexpected(b.error());
      auto n = cs->read_one([](const storage::Row& row) { return row.get_i64(0); });
      if (!n) return std::unexpected(n.error());
      if (!*n) return std::unexpected(StorageError::sqlite("Query returned no rows"));
      f.count = **n;
      auto rs = conn.prepare(rows_stmt->sql);
      if (!rs) return std::unexpected(rs.error());
      if (auto b = storage::bind_sql_values(*rs, rows_stmt->values); !b) return std::unexpected(b.error());
      f.rows.reserve(4);
      // The columns must come as id, time and primary key, since the last two go into the next
      // cursor.
      auto walked = rs->each_row([&](const storage::Row& row) -> StorageResult<void> {
        auto id = row.get_text(0);
        auto t = row.get_i64(1);
        auto pk = row.get_i64(2);
        if (!id || !t || !pk) return std::unexpected(!id ? id.error() : !t ? t.error() : pk.error());
        f.rows.push_back({std::move(*id), *t, *pk});
        return {};
      });
      if (!walked) return std::unexpected(walked.error());
      return f;
    });
    if (!fetched) return std::unexpected(fetched.error());
    auto total = sql_count_to_usize(fetched->count, k.count_label);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    auto& rows = fetched->rows;
    // A row beyond the limit is the sign of a further page. With a limit of 50 and 51 rows, the
    // list is cut to 50 and the cursor is taken from the 50th; with 50 rows or fewer there is no
    // cursor. Reading the last row needs a limit of at least 1, which archive_cursor_decode
    // guarantees.
    if (rows.size() > q.limit) {
      rows.resize(q.limit);
      const PageRow& last = rows.back();
      // These names and types must match what archive_cursor_decode reads back. The hash ties the
      // cursor to its filters, and the primary key tells apart rows that share a millisecond.
      Json c = Json::object();
      c["version"] = 2;
      c["kind"] = q.kind;
      c["querySha256"] = q.query_sha256;
      c["timestampMs"] = last.time;
      c["primaryKey"] = last.pk;
      page.next_cursor = base64url_encode(json_compact(c));
    }
    // The 0 is a filler; display indices are copied to the page in pinned-first mode alone.
    for (auto& r : rows) listed.emplace_back(r.id, 0);
  } else {
    auto filter = archive_page_sql(q, ListForm::kPinned);
    if (!filter) return std::unexpected(filter.error());
    PinnedSliceRequest req;
    req.kind = k.kind;
    req.pin_list = "archive";
    req.stamp_column = std::string(stamp_column(k.kind));
    req.filter = std::move(*filter);
    // A system tag tests the records' own columns: without a search only the filter lists them.
    const bool system_tag = std::any_of(q.tag_ids.begin(), q.tag_ids.end(),
                                        [](const std::string& id) { return id.starts_with("system:"); });
    // A system tag without a search leaves req.matches unset. With a search, or with no system tag
    // at all, a key source is supplied.
    if (q.search || !system_tag) {
      // The listed keys where memory can give them (a search's matches, or every archived
      // record), else the filter's own.
      HistoryMatchKeys matches;
      // The closure owns copies of the query, names and filter, so it does not depend on this
      // function's locals while the slice holds it.
      matches.find = [q, alias = std::string(k.kind == RecordKind::kOcr ? "r" : "p"),
                      key = std::string(storage::record_kind_table(k.kind).key_column),
                      filter = req.filter](StorageState& s, Connection& conn) -> StorageResult<std::vector<std::int64_t>> {
        auto found = records::archive_listed_keys(s, conn, q);
        if (!found) return std::unexpected(found.error());
        if (*found) return std::move(**found);
        // The filter text is joined directly behind the select list, so it has to begin with its
        // FROM clause and use the alias chosen above.
        return records::statement_keys(conn, {"SELECT " + alias + "." + key + " " + filter.sql, filter.values, {}});
      };
      matches.narrows_filter = q.search.has_value();
      // Unsearched and untagged, the order is the archived records' alone: a write elsewhere
      // (a new record, an edit of an active one) leaves it standing.
      if (!q.search && q.tag_ids.empty() && !q.start_timestamp && !q.end_timestamp)
        matches.lasting_stamp = [kind = k.kind](StorageState& s, Connection& conn) {
          return records::archive_order_stamp(s, conn, kind);
        };
      req.matches = std::move(matches);
    }
    req.pin_query = archive_pin_query(q);
    req.limit = q.limit;
    if (cursor) {
      // Decoding compares the cursor with the pin query of this request, so a cursor made under
      // other filters is refused before any listing work.
      auto c = pin_cursor_decode(*cursor, req.pin_query);
      if (!c) return std::unexpected(c.error());
      req.cursor = *c;
    }
    auto slice = pinned_first_slice(store, cache, req);
    if (!slice) return std::unexpected(slice.error());
    listed = std::move(slice->rows);
    page.next_cursor = std::move(slice->next_cursor);
    page.total = slice->total;
  }
  // Building in listed order keeps the page's order. A record gone since the listing is skipped,
  // so a page can hold fewer items than its limit while total and next_cursor stay as listed.
  for (const auto& [id, display] : listed) {
    auto item = k.build(id);
    if (!item) return std::unexpected(item.error());
    if (!*item) continue;
    page.items.push_back(std::move(**item));
    if (pinned_first) page.display_indices[id] = display;
  }
  // Pinned-first pages skip the content pass for every kind and keep the preview their builder
  // wrote; note excerpts are still added.
  if (q.search) {
    if (auto r = attach_excerpts(store, page, k.kind, *q.search, k.content_excerpts && !pinned_first); !r)
      return std::unexpected(r.error());
  }
  return page;
}

}  // namespace

// A null nextCursor marks the last page. displayIndices is left out when the map is empty, so
// plain pages do not have the key.
Json record_page_to_json(const RecordPage& page) {
  Json j = Json::object();
  j["items"] = Json::array();
  for (const auto& item : page.items) j["items"].push_back(item);
  j["nextCursor"] = page.next_cursor ? Json(*page.next_cursor) : Json(nullptr);
  j["total"] = page.total;
  if (!page.display_indices.empty()) {
    Json d = Json::object();
    for (const auto& [id, n] : page.display_indices) d[id] = n;
    j["displayIndices"] = std::move(d);
  }
  return j;
}

StorageResult<RecordPage> archive_page_paste(StorageState& store, storage::RecordPageCache& cache, bool pinned_first,
                                             const ArchivePageQuery& query, const std::optional<std::string>& cursor) {
  // The row is fetched again for each id, and the builder keeps two cases apart: a failed read is
  // an error that ends the page, and an absent row is an empty result that archive_page skips.
  KindPage k{RecordKind::kPaste, "paste archive filtered count",
             [&](const std::string& id) -> StorageResult<std::optional<Json>> {
               auto row = storage::storage_get_paste_item(store, id);
               if (!row) return std::unexpected(row.error());
               if (!*row) return std::optional<Json>();
               auto item = paste_archive_item_build(store, **row);
               if (!item) return std::unexpected(item.error());
               return std::optional<Json>(std::move(*item));
             },
             true};
  return archive_page(store, cache, pinned_first, query, cursor, k);
}

StorageResult<RecordPage> archive_page_path_ref(StorageState& store, storage::RecordPageCache& cache,
                                                bool pinned_first, const ArchivePageQuery& query,
                                                const std::optional<std::string>& cursor) {
  // The closing false keeps the content pass off, so a search adds note excerpts but no preview to
  // these items.
  KindPage k{RecordKind::kPathRef, "file reference archive filtered count",
             [&](const std::string& id) -> StorageResult<std::optional<Json>> {
               auto row = storage::storage_get_path_reference(store, id);
               if (!row) return std::unexpected(row.error());
               if (!*row) return std::optional<Json>();
               auto item = path_ref_archive_item(store, **row);
               if (!item) return std::unexpected(item.error());
               return std::optional<Json>(std::move(*item));
             },
             false};
  return archive_page(store, cache, pinned_first, query, cursor, k);
}

StorageResult<RecordPage> archive_page_ocr(StorageState& store, storage::RecordPageCache& cache, bool pinned_first,
                                           const ArchivePageQuery& query, const std::optional<std::string>& cursor) {
  // Items come from the history form; the page has no content excerpt, only note excerpts.
  KindPage k{RecordKind::kOcr, "OCR archive filtered count",
             [&](const std::string& id) -> StorageResult<std::optional<Json>> {
               auto row = storage::storage_get_ocr_record(store, id, true);
               if (!row) return std::unexpected(row.error());
               if (!*row) return std::optional<Json>();
               // The row was fetched for this one item and is not used again, so it is moved into
               // the conversion.
               auto dto = records::history_records_to_dtos(store, std::move(**row));
               if (!dto) return std::unexpected(dto.error());
               return std::optional<Json>(records::history_record_to_json(*dto));
             },
             false};
  return archive_page(store, cache, pinned_first, query, cursor, k);
}

// Asks for the first pinned-first page of each archive and drops it; the gain is the ordering left
// in the cache for a later request. With no limit given, each page is built at the default of 50
// items.
void warm_archive_orders(StorageState& store, storage::RecordPageCache& cache) {
  for (auto [kind, page] : {std::pair{"ocr", &archive_page_ocr}, std::pair{"paste", &archive_page_paste},
                            std::pair{"path_ref", &archive_page_path_ref}}) {
    // The kind text becomes part of the query hash, so it must be spelled as real requests spell
    // it for the two to share a pin query.
    auto q = archive_cursor_decode(kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
    if (q) (void)page(store, cache, true, *q, std::nullopt);  // a failure is met again, and shown, when asked
  }
}

}  // namespace tessmark::pinned_record_page
