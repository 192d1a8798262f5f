// The live OCR history list's reads: its count, its keyset page on the active-time index, and
// the batch load of history records by id.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <unordered_map>

#include "records/list_key_reads.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/record_text_index.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {
namespace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageState;

// ocr_record_from_row is given rows of these 18 columns here and in the batch load, where the
// further columns start at 18. A change to the list or its order must be made in both statements.
constexpr std::string_view kOcrSelect =
    "SELECT r.record_pk, r.id, r.timestamp_ms, r.result, r.ocr_status, r.prompt_name, r.prompt_text, r.engine, r.model, "
    "r.image_asset_file_pk, r.archived_month, r.sort_key, r.row_version, r.deleted_at_ms, r.delete_batch_id, "
    "r.unknown_json, r.created_at_ms, r.updated_at_ms";

// The live list's search tests are written as uncorrelated IN lists: SQLite evaluates each
// once per statement, where a correlated EXISTS would run a full-text query per index entry
// (seconds at a million records). Same rows as the correlated form.
std::string notes_test(std::string_view placeholder) {
  // instr compares the term as plain text, so a percent sign or underscore in it is not a wildcard
  // as it would be with LIKE. Lowercasing both sides is what makes the test ignore case.
  return "r.id IN (SELECT n.record_id FROM record_notes n WHERE n.kind='ocr' AND instr(lower(n.content), lower(" +
         std::string(placeholder) + ")) > 0)";
}

// Notes refer to records by id, so the join turns them into record keys that can be combined with
// the full-text rowids. A record with two matching notes comes out twice, and deleted records are
// not filtered here; the users of this query deal with both.
std::string noted_keys(std::string_view note_placeholder) {
  return "SELECT noted.record_pk FROM record_notes n JOIN ocr_records noted ON noted.id = n.record_id WHERE "
         "n.kind='ocr' AND instr(lower(n.content), lower(" + std::string(note_placeholder) + ")) > 0";
}
// The word matches of an image search given apart: the note matches are the rest.
std::shared_ptr<const SqlStatement::IndexedText> noted_rest(const std::string& search) {
  auto indexed = std::make_shared<SqlStatement::IndexedText>();
  indexed->kind = RecordKind::kOcr;
  indexed->term = search;
  // The note query has its own numbering here: the term is ?1 with a single value, whereas in the
  // full statement beside it the term is ?2, after the full-text phrase.
  indexed->rest = {noted_keys("?1"), {search}, nullptr};
  return indexed;
}
// The word or note matches as one key list, without an index hint: SQLite then reads the
// matches and looks each record up, in time with the number of matches rather than the list.
std::string matched_keys_test(std::string_view fts_placeholder, std::string_view note_placeholder) {
  // The full-text rowid is used as the record key. UNION merges a record found both by its words
  // and by a note.
  return "r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH " + std::string(fts_placeholder) +
         " UNION " + noted_keys(note_placeholder) + ")";
}

// The image check of the batch load: a path only for a file of the recorded size.
StorageResult<std::optional<std::string>> batch_image_path(const std::optional<std::string>& data_dir,
                                                           const storage::AssetFileRow& a) {
  // Every failure in this function gives an empty path and not an error, so one missing or damaged
  // image leaves its record in the list, shown without a picture.
  if (!a.is_present) return std::optional<std::string>();
  std::string path;
  if (a.managed_path) {
    // Dereferences data_dir unchecked: history_records_by_ids has already failed the batch if a
    // managed file was loaded and there is no data directory.
    auto p = storage::managed_path_resolve(*data_dir, *a.managed_path);
    if (!p) {
      std::fprintf(stderr, "历史记录原图校验失败，列表中按无图显示：%s\n", p.error().message.c_str());
      return std::optional<std::string>();
    }
    path = *p;
  } else if (a.external_path) {
    path = *a.external_path;
  } else {
    std::fprintf(stderr, "历史记录原图校验失败，列表中按无图显示：资源文件既没有 managed_path 也没有 external_path：asset_file_pk=%lld\n",
                 static_cast<long long>(a.asset_file_pk));
    return std::optional<std::string>();
  }
  std::error_code ec;
  // symlink_status looks at the link itself rather than its target, which is what lets the test
  // below turn links away.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status) ||
      std::filesystem::is_symlink(status))
    return std::optional<std::string>();
  // A file without a recorded size is accepted on its presence alone.
  if (a.byte_size) {
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || static_cast<std::int64_t>(size) != *a.byte_size) return std::optional<std::string>();
  }
  return std::optional<std::string>(utf8_lossy(path));
}

}  // namespace

namespace {

// A search's count from its matches' keys and the key rows' in-memory copy: a key row is held
// exactly for each record not deleted, and says whether it is archived. Absent when the copy
// cannot serve the snapshot.
StorageResult<std::optional<std::int64_t>> live_ocr_count_from_keys(StorageState& store, const std::string& search) {
  // The matches and the key rows' copy are read in one transaction, so that both describe the same
  // state of the records.
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<std::optional<std::int64_t>> {
    SqlStatement hits;
    if (search_by_substring(search)) {
      // The candidates' SQL appends its own values first; the note term must follow them, because
      // plain placeholders are filled in order.
      hits.sql = short_text_candidates_sql(RecordKind::kOcr, search, hits.values) + " UNION ALL " + noted_keys("?");
      hits.values.emplace_back(search);
    } else {
      // UNION ALL leaves in duplicates: a record whose text and note both match appears twice. The
      // count below adds 1 per key, so it relies on statement_keys giving each key once.
      hits.sql = "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 UNION ALL " + noted_keys("?2");
      hits.values = {fts_phrase(search), search};
      // Gives statement_keys the word search and the note query separately, as another way to the
      // same matches as the SQL above.
      hits.indexed = noted_rest(search);
    }
    auto keys = statement_keys(store, conn, hits);
    if (!keys) return std::unexpected(keys.error());
    std::int64_t total = 0;
    auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
      auto walk = mirror.walk(RecordKind::kOcr);
      // A match without a key row belongs to a deleted record, for instance through a note that is
      // still there, and is passed over like an archived one.
      for (std::int64_t pk : *keys)
        if (auto k = walk.find(pk); k && !k->archived) ++total;
    });
    if (!served) return std::unexpected(served.error());
    // The copy was not read, so the total of 0 means nothing; an absent result tells
    // live_ocr_count to count by SQL.
    if (!*served) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(total);
  });
}

// Every OCR record not deleted has one key row, counted by scope in the kept counts.
StorageResult<std::int64_t> kept_ocr_count(Connection& conn, bool with_archived) {
  // sum over no rows is NULL, which could not be read as a number; COALESCE makes an empty list
  // count as 0.
  return conn.query_value<std::int64_t>(std::string("SELECT COALESCE(sum(n), 0) FROM record_list_counts WHERE kind = 'ocr'") +
                                        (with_archived ? "" : " AND archived = 0"));
}

}  // namespace

// Counts on the caller's connection, and so in whatever snapshot it has open. An absent result is
// no error and not zero: it says that the query cannot be answered from the keys and has to be
// counted another way.
StorageResult<std::optional<std::int64_t>> ocr_active_count_from_keys(StorageState& store, Connection& conn,
                                                                      const ActiveQuery& q) {
  // A favourite mark is read here as the record's own JSON reads it, stricter than its key
  // row's; system tags read the record's columns.
  if (q.only_favorites || q.start_time || q.end_time ||
      std::any_of(q.tag_ids.begin(), q.tag_ids.end(), [](const std::string& id) { return id.starts_with("system:"); }))
    return std::optional<std::int64_t>();
  // Only this list name brings in archived records; under any other name they are left out.
  const bool with_archived = q.list_name == "ocr_all";
  if (!q.search && q.tag_ids.empty()) {
    // The kept counts are read by kind and archive state and say nothing of groups, so a count of
    // grouped records alone is not taken from them.
    if (q.groups_only) return std::optional<std::int64_t>();
    auto n = kept_ocr_count(conn, with_archived);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::int64_t>(*n);
  }
  // Absent means that nothing has narrowed the records yet, which differs from an empty list,
  // where a search found none.
  std::optional<std::vector<std::int64_t>> keys;
  if (q.search) {
    SqlStatement hits;
    // The two forms bind differently: plain placeholders are filled in order after the candidates'
    // values, while the full-text form numbers its phrase ?1 and the note term ?2.
    if (search_by_substring(*q.search)) {
      hits.sql = short_text_candidates_sql(RecordKind::kOcr, *q.search, hits.values) + " UNION ALL " + noted_keys("?");
      hits.values.emplace_back(*q.search);
    } else {
      hits.sql = "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 UNION ALL " + noted_keys("?2");
      hits.values = {fts_phrase(*q.search), *q.search};
      hits.indexed = noted_rest(*q.search);
    }
    auto found = statement_keys(store, conn, hits);
    if (!found) return std::unexpected(found.error());
    // The search's matches go into the tag step as its starting set.
    keys = std::move(*found);
  }
  // With tags and no search, this call has to supply the keys itself. Past this point keys must
  // hold a value, since the loop below dereferences it; the early return above has dealt with a
  // query that has neither search nor tags.
  if (auto tagged = keep_tagged_keys(conn, RecordKind::kOcr, q.tag_ids, keys); !tagged)
    return std::unexpected(tagged.error());
  std::int64_t total = 0;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(RecordKind::kOcr);
    for (std::int64_t pk : *keys)
      if (auto k = walk.find(pk); k && (with_archived || !k->archived) && (!q.groups_only || k->group_id)) ++total;
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(total);
}

// Counts the records that are neither archived nor deleted. Without a search the kept counts
// answer at once. With one, the keys in memory are tried first, and the SQL further down runs only
// if the copy could not serve.
StorageResult<std::int64_t> live_ocr_count(StorageState& store, const std::optional<std::string>& search) {
  if (search) {
    auto counted = live_ocr_count_from_keys(store, *search);
    if (!counted) return std::unexpected(counted.error());
    if (*counted) return **counted;
  } else {
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected(guard.error());
    // The guard holds the connection until this count has been read.
    return kept_ocr_count(guard->connection(), false);
  }
  std::string sql;
  storage::SqlValues values;
  if (!search) {
    sql = "SELECT count(*) FROM ocr_records INDEXED BY idx_ocr_active_time WHERE archived_month IS NULL AND "
          "deleted_at_ms IS NULL";
  } else if (search_by_substring(*search)) {
    // The short-text index holds exactly the records whose text holds the term: with the
    // notes that hold it, these are the matches.
    sql = "SELECT count(*) FROM ocr_records r WHERE r.record_pk IN (";
    // Must come before the note term is added to values, since this call appends the values for
    // its own placeholders and those stand first in the statement.
    sql += short_text_candidates_sql(storage::RecordKind::kOcr, *search, values);
    sql += " UNION " + noted_keys("?") + ") AND r.archived_month IS NULL AND r.deleted_at_ms IS NULL";
    values.emplace_back(*search);
  } else {
    // Deleted and archived records are filtered on the outer row, because the key list may contain
    // both.
    sql = "SELECT count(*) FROM ocr_records r WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL AND " +
          matched_keys_test("?1", "?2");
    values = {fts_phrase(*search), *search};
  }
  std::int64_t total = 0;
  {
    // The inner block gives the connection back as soon as the number has been read.
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected(guard.error());
    auto stmt = guard->connection().prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    auto n = stmt->read_one([](const storage::Row& row) { return row.get_i64(0); });
    if (!n) return std::unexpected(n.error());
    // A count yields one row even when nothing matches, so no row at all is treated as a failure
    // and not as 0.
    if (!*n) return std::unexpected(storage::StorageError::sqlite("Query returned no rows"));
    total = **n;
    stmt->reset();
  }
  return total;
}

// Pages through the live list by position and not by offset, so a page costs no more far down the
// list and does not shift when newer records arrive. The SQL and its values are built side by
// side: each placeholder added to the text needs its value added at the same point in the order.
StorageResult<OcrKeysetPage> ocr_record_keyset_page(StorageState& store, const OcrKeysetPageRequest& req) {
  // A limit of 0 becomes 1 and one of 2000 becomes 500. It is at least 1, which the test for a
  // full page at the end depends on.
  const std::uint32_t limit = req.limit == 0 ? 1 : std::min<std::uint32_t>(req.limit, 500);
  // A search of nothing but white space becomes empty and gives the plain list.
  const std::string search = req.search ? trim_unicode_white_space(*req.search) : std::string();
  // Chooses between two ways to the same rows. With few matches, they are looked up and then
  // sorted; otherwise the time index is walked in order and each row is tested, which can stop as
  // soon as the page is full.
  const bool from_matches = req.few_matches && !search.empty();
  std::string sql = std::string(kOcrSelect) + " FROM ocr_records r" +
                    (from_matches ? "" : " INDEXED BY idx_ocr_active_time") +
                    " WHERE r.deleted_at_ms IS NULL AND r.archived_month IS NULL";
  storage::SqlValues values;
  std::optional<SqlStatement> matches;  // bound to the first placeholder as a key list
  if (!search.empty()) {
    if (search_by_substring(search)) {
      if (from_matches) {
        sql += " AND r.record_pk IN (" + short_text_candidates_sql(storage::RecordKind::kOcr, search, values) +
               " UNION " + noted_keys("?") + ")";
      } else {
        // The result test appends its values first; the note term, added after this branch for
        // both forms, fills the last placeholder.
        sql += " AND (" + substring_match_sql({"r.result"}, search, values) + " OR " + notes_test("?") + ")";
      }
      values.emplace_back(search);
    } else if (from_matches) {
      sql += " AND " + matched_keys_test("?", "?");
      // Replaces the whole list, which is still empty here, since the search is the first part to
      // bind values.
      values = {fts_phrase(search), search};
    } else {
      // The matches are found once (from the words in memory where they can) and each row
      // of the time order is tested against them.
      sql += " AND record_keys_contain(?, r.record_pk)";
      // The dummy value holds place 1, so that the cursor and the limit added later keep their
      // positions.
      values = {std::int64_t{0}};  // replaced by the key list
      matches.emplace();
      matches->sql = "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 UNION ALL " + noted_keys("?2");
      matches->values = {fts_phrase(search), search};
      matches->indexed = noted_rest(search);
    }
  }
  if (req.cursor) {
    // Strictly less than the cursor in the same two columns as the sort, so the last row of one
    // page is not repeated on the next. Among rows with an equal sort_key, a cursor at record_pk 7
    // goes on with 6.
    sql += " AND (r.sort_key, r.record_pk) < (?, ?)";
    values.emplace_back(req.cursor->first);
    values.emplace_back(req.cursor->second);
  }
  // The key as second column gives rows with an equal sort_key a fixed order, without which the
  // cursor could skip or repeat some of them.
  sql += " ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(limit));
  // The matches, the rows and their versions are read in one transaction, so a write in between
  // cannot make them disagree.
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<OcrKeysetPage> {
    OcrKeysetPage page;
    std::vector<std::int64_t> keys;
    if (matches) {
      auto found = statement_keys(store, conn, *matches);
      if (!found) return std::unexpected(found.error());
      keys = std::move(*found);
    }
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    // Has to follow the binding of the plain values, which would otherwise put the dummy back in
    // place 1.
    if (matches)
      if (auto b = storage::bind_record_keys(*stmt, 1, keys); !b) return std::unexpected(b.error());
    auto read = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto row = storage::ocr_record_from_row(r);
      if (!row) return std::unexpected(row.error());
      page.rows.push_back(std::move(*row));
      return {};
    });
    // Reset before the outcome is checked, so a failed read also leaves the cached statement
    // reusable.
    stmt->reset();
    if (!read) return std::unexpected(read.error());
    // Runs one small query per row through a single prepared statement, at most 500 times given
    // the cap on the limit.
    if (req.include_versions && !page.rows.empty()) {
      auto vs = conn.prepare_cached(
          "SELECT version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json "
          "FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal");
      if (!vs) return std::unexpected(vs.error());
      for (auto& row : page.rows) {
        vs->reset();
        if (auto b = vs->bind_all(row.record_pk); !b) return std::unexpected(b.error());
        auto walked = vs->each_row([&](const storage::Row& r) -> StorageResult<void> {
          auto v = storage::ocr_version_from_row(r);
          if (!v) return std::unexpected(v.error());
          row.versions.push_back(std::move(*v));
          return {};
        });
        if (!walked) return std::unexpected(walked.error());
      }
      vs->reset();
    }
    // Only a full page gets a cursor. If the list ends exactly at a full page, the cursor is still
    // given and the next page comes back empty.
    if (!page.rows.empty() && page.rows.size() == limit)
      page.next = std::pair{page.rows.back().sort_key, page.rows.back().record_pk};
    return page;
  });
}

// Gives the records in the order of ids. Unknown and deleted ids are skipped without an error, so
// the result can be shorter than the request and must be matched by id, not by index.
StorageResult<std::vector<Json>> history_records_by_ids(StorageState& store, const std::vector<std::string>& ids,
                                                        bool include_versions) {
  if (ids.empty()) return std::vector<Json>{};
  // What is carried out of the transaction. The image files are checked on disk only afterwards,
  // so slow file access does not prolong the read.
  struct Loaded {
    std::unordered_map<std::string, HistoryRecordDto> dtos;
    std::unordered_map<std::int64_t, storage::AssetFileRow> assets;
  };
  // All ids travel as one JSON array in a single parameter, so their number does not run into
  // SQLite's limit on bound parameters and the SQL text stays the same.
  const std::string ids_json = json_compact(Json(ids));
  auto loaded = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Loaded> {
    // A record with the extra columns of its row, held until its image and versions have been read
    // as well.
    struct ListRow {
      storage::OcrRecordRow row;
      std::vector<std::string> tags;
      std::optional<std::int64_t> restored;
      bool annotated = false;
      std::int64_t version_count = 0;
      std::optional<std::string> latest;
    };
    std::vector<ListRow> rows;
    // The LEFT JOIN keeps records that have no activity row; their restored time is then null. The
    // subqueries give one value per record, so a record with many versions still makes a single
    // row.
    auto stmt = conn.prepare(
        "SELECT r.record_pk,r.id,r.timestamp_ms,r.result,r.ocr_status,r.prompt_name,r.prompt_text,r.engine,r.model, "
        "r.image_asset_file_pk,r.archived_month,r.sort_key,r.row_version,r.deleted_at_ms,r.delete_batch_id,"
        "r.unknown_json,r.created_at_ms,r.updated_at_ms," + storage::record_tag_ids_sql(RecordKind::kOcr) +
        " AS tag_ids, a.restored_at_ms, EXISTS(SELECT 1 FROM annotation_documents d WHERE "
        "d.source_asset_file_pk=r.image_asset_file_pk), (SELECT count(*) FROM ocr_versions v WHERE "
        "v.record_pk=r.record_pk), (SELECT v.id FROM ocr_versions v WHERE v.record_pk=r.record_pk ORDER BY v.ordinal "
        "DESC,v.version_pk DESC LIMIT 1) FROM ocr_records r LEFT JOIN record_activity a ON a.kind='ocr' AND "
        "a.record_id=r.id WHERE r.id IN (SELECT value FROM json_each(?1)) AND r.deleted_at_ms IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(ids_json); !b) return std::unexpected(b.error());
    auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
      ListRow lr;
      auto rec = storage::ocr_record_from_row(row);
      if (!rec) return std::unexpected(rec.error());
      lr.row = std::move(*rec);
      auto tags = row.get_text(18);
      if (!tags) return std::unexpected(tags.error());
      // The tags arrive as JSON text. Anything but an array of strings fails the whole batch
      // instead of dropping the tags quietly.
      auto parsed = json_parse(*tags);
      if (!parsed || !parsed->is_array()) return std::unexpected(row.conversion_error(18, "not a JSON array of strings"));
      for (const auto& t : *parsed) {
        if (!t.is_string()) return std::unexpected(row.conversion_error(18, "not a JSON array of strings"));
        lr.tags.push_back(t.get<std::string>());
      }
      // Columns 19 to 22 follow the tags in the order of the SELECT; the restored time and the
      // latest version id may be null.
      auto restored = row.get_opt_i64(19);
      auto annotated = row.get_bool(20);
      auto count = row.get_i64(21);
      auto latest = row.get_opt_text(22);
      if (!restored || !annotated || !count || !latest)
        return std::unexpected(!restored ? restored.error() : !annotated ? annotated.error()
                                                            : !count     ? count.error()
                                                                         : latest.error());
      lr.restored = *restored;
      lr.annotated = *annotated;
      lr.version_count = *count;
      lr.latest = std::move(*latest);
      rows.push_back(std::move(lr));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    Loaded out;
    // Two records can share an image, so a key may be in this list more than once; the map filled
    // below holds one entry per file.
    std::vector<std::int64_t> keys;
    for (const auto& r : rows)
      if (r.row.image_asset_file_pk) keys.push_back(*r.row.image_asset_file_pk);
    auto assets = asset_file_rows_by_pks(conn, keys);
    if (!assets) return std::unexpected(assets.error());
    for (auto& a : *assets) out.assets.emplace(a.asset_file_pk, std::move(a));
    std::unordered_map<std::int64_t, std::vector<storage::OcrVersionRow>> versions;
    if (include_versions) {
      // The ten columns that ocr_version_from_row reads come first, as in the page read above, and
      // the owner's key is added behind them as column 10. Versions of a deleted record may be
      // read too, but find no row to join.
      auto vs = conn.prepare(
          "SELECT v.version_pk,v.id,v.ordinal,v.result,v.prompt_name,v.prompt_text,v.engine,v.model,v.timestamp_ms,"
          "v.unknown_json,v.record_pk FROM ocr_versions v JOIN ocr_records r ON r.record_pk=v.record_pk WHERE r.id IN "
          "(SELECT value FROM json_each(?1)) ORDER BY v.record_pk,v.ordinal");
      if (!vs) return std::unexpected(vs.error());
      if (auto b = vs->bind_all(ids_json); !b) return std::unexpected(b.error());
      auto walked = vs->each_row([&](const storage::Row& r) -> StorageResult<void> {
        auto v = storage::ocr_version_from_row(r);
        if (!v) return std::unexpected(v.error());
        auto owner = r.get_i64(10);
        if (!owner) return std::unexpected(owner.error());
        // The rows come sorted by ordinal within each record, so each list is built in its final
        // order.
        versions[*owner].push_back(std::move(*v));
        return {};
      });
      if (!walked) return std::unexpected(walked.error());
    }
    for (auto& lr : rows) {
      // When versions were not asked for, the map is empty and the record keeps an empty list.
      if (auto v = versions.find(lr.row.record_pk); v != versions.end()) lr.row.versions = std::move(v->second);
      // Copied because the row is moved away in the next statement and the id is still needed as
      // the map key.
      const std::string id = lr.row.id;
      HistoryRecordDto dto = record_extra_flags(std::move(lr.row), std::move(lr.tags), std::nullopt,
                                                                 lr.annotated, lr.restored);
      // Stands in for the versions left out: their number and the id of the last one by ordinal,
      // which is null for a record without versions.
      if (!include_versions) {
        dto.version_count = static_cast<std::uint64_t>(std::max<std::int64_t>(lr.version_count, 0));
        dto.latest_version_id = std::move(lr.latest);
      }
      out.dtos.emplace(id, std::move(dto));
    }
    return out;
  });
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<std::string> data_dir = store.data_dir();
  // Checked for all files before any path is resolved. One managed file without a data directory
  // fails the whole batch, unlike a missing or changed file, which just costs its record the
  // picture.
  for (const auto& [pk, a] : loaded->assets)
    if (a.managed_path && !data_dir)
      return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  std::vector<Json> out;
  for (const auto& id : ids) {
    auto it = loaded->dtos.find(id);
    if (it == loaded->dtos.end()) continue;
    HistoryRecordDto dto = std::move(it->second);
    // Each record is moved out and removed, so a repeated id finds nothing the second time. The
    // ids a, b, a with b deleted give a single record, a.
    loaded->dtos.erase(it);
    if (dto.image_asset_file_pk) {
      // An image key without a file row leaves the path as it was, and the record is still given.
      if (auto a = loaded->assets.find(*dto.image_asset_file_pk); a != loaded->assets.end()) {
        auto path = batch_image_path(data_dir, a->second);
        if (!path) return std::unexpected(path.error());
        dto.image_path = std::move(*path);
      }
    }
    out.push_back(history_record_to_json(dto));
  }
  return out;
}

}  // namespace tessmark::records
