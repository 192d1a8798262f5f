// The OCR history list: the active page in its three routes (pinned-first through the shared
// engine, the filtered count-and-keyset route, the fast keyset route on the live index), the
// keyset page itself, the batch load of history records by id, and the OCR archive page.
#include <filesystem>
#include <unordered_map>

#include "records/records.h"
#include "pinned_record_page/pinned_record_page.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

using records::HistoryRecordDto;

constexpr std::string_view kOcrSelect =
    "SELECT r.record_pk, r.id, r.timestamp_ms, r.result, r.ocr_status, r.prompt_name, r.prompt_text, r.engine, r.model, "
    "r.image_asset_file_pk, r.archived_month, r.sort_key, r.row_version, r.deleted_at_ms, r.delete_batch_id, "
    "r.unknown_json, r.created_at_ms, r.updated_at_ms";

// The live list's search tests are written as uncorrelated IN lists: SQLite evaluates each
// once per statement, where a correlated EXISTS would run a full-text query per index entry
// (seconds at a million records). Same rows as the correlated form.
std::string notes_test(std::string_view placeholder) {
  return "r.id IN (SELECT n.record_id FROM record_notes n WHERE n.kind='ocr' AND instr(lower(n.content), lower(" +
         std::string(placeholder) + ")) > 0)";
}
std::string fts_test(std::string_view placeholder) {
  return "r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH " + std::string(placeholder) + ")";
}
// The word or note matches as one key list, without an index hint: SQLite then reads the
// matches and looks each record up, in time with the number of matches rather than the list.
std::string matched_keys_test(std::string_view fts_placeholder, std::string_view note_placeholder) {
  return "r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH " + std::string(fts_placeholder) +
         " UNION SELECT noted.record_pk FROM record_notes n JOIN ocr_records noted ON noted.id = n.record_id WHERE "
         "n.kind='ocr' AND instr(lower(n.content), lower(" + std::string(note_placeholder) + ")) > 0)";
}
// Below this many matches a page is read from the matches; above it, walking the list in
// order finds a page's worth of them sooner than sorting all of them.
constexpr std::int64_t kFewMatches = 2000;

bool is_favorite(const Json& extra) { return records::record_json_favorite_at(extra).has_value(); }

// One OCR row per call: the image verified on disk, tags, annotation and restore time.
StorageResult<Json> to_history_item(StorageState& store, storage::OcrRecordRow row) {
  auto dto = records::history_records_to_dtos(store, std::move(row));
  if (!dto) return std::unexpected(dto.error());
  return records::history_record_to_json(*dto);
}

StorageResult<RecordPage> pinned_first_ocr(StorageState& store, storage::RecordPageCache& cache, const ActiveQuery& q,
                                           const std::optional<std::string>& cursor, bool include_versions) {
  auto count = record_page_sql_ocr(q, ListForm::kPinned);
  if (!count) return std::unexpected(count.error());
  PinnedSliceRequest req;
  req.kind = RecordKind::kOcr;
  req.pin_list = "history";
  req.stamp_column = "r.sort_key";
  req.count = std::move(*count);
  req.pin_query = "pins-v4:history:" + q.fingerprint;
  req.limit = q.limit;
  if (cursor) {
    auto c = pin_cursor_decode(*cursor, req.pin_query);
    if (!c) return std::unexpected(c.error());
    req.cursor = *c;
  }
  auto slice = pinned_first_slice(store, cache, req);
  if (!slice) return std::unexpected(slice.error());
  std::vector<std::string> ids;
  for (const auto& [id, display] : slice->rows) ids.push_back(id);
  auto items = history_records_by_ids(store, ids, include_versions);
  if (!items) return std::unexpected(items.error());
  RecordPage page;
  page.items = std::move(*items);
  page.next_cursor = std::move(slice->next_cursor);
  page.total = slice->total;
  std::unordered_map<std::string, std::int64_t> display(slice->rows.begin(), slice->rows.end());
  for (const Json& item : page.items) {
    const std::string id = item["id"].get<std::string>();
    page.display_indices[id] = display[id];
  }
  return page;
}

StorageResult<RecordPage> filtered_ocr(StorageState& store, const ActiveQuery& q, bool include_versions) {
  auto count = record_page_sql_ocr(q, ListForm::kCount);
  if (!count) return std::unexpected(count.error());
  auto rows_sql = record_page_sql_ocr(q, ListForm::kPage);
  if (!rows_sql) return std::unexpected(rows_sql.error());
  auto fetched = storage::storage_read_transaction(store, [&](Connection& conn) {
    return active_count_rows(conn, *count, *rows_sql, "OCR active filtered count");
  });
  if (!fetched) return std::unexpected(fetched.error());
  RecordPage page;
  page.total = fetched->total;
  auto next = record_page_truncate_with_cursor(fetched->rows, q);
  if (!next) return std::unexpected(next.error());
  page.next_cursor = std::move(*next);
  for (const PageRow& r : fetched->rows) {
    auto row = storage::storage_get_ocr_record(store, r.id, include_versions);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // The record may have changed since the page query; list only what still belongs.
    if ((*row)->deleted_at_ms) continue;
    if (q.list_name == "ocr" && (*row)->archived_month) continue;
    if (q.only_favorites && !is_favorite((*row)->unknown_json)) continue;
    auto item = to_history_item(store, std::move(**row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

StorageResult<RecordPage> fast_ocr(StorageState& store, const ActiveQuery& q, bool include_versions) {
  std::string sql;
  storage::SqlValues values;
  if (!q.search) {
    sql = "SELECT count(*) FROM ocr_records INDEXED BY idx_ocr_active_time WHERE archived_month IS NULL AND "
          "deleted_at_ms IS NULL";
  } else if (records::search_by_substring(*q.search)) {
    sql = "SELECT count(*) FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE r.archived_month IS NULL AND "
          "r.deleted_at_ms IS NULL AND (instr(lower(r.result), lower(?1)) > 0 OR " + notes_test("?2") + ")";
    values = {*q.search, *q.search};
  } else {
    sql = "SELECT count(*) FROM ocr_records r WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL AND " +
          matched_keys_test("?1", "?2");
    values = {fts_phrase(*q.search), *q.search};
  }
  std::int64_t total = 0;
  {
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected(guard.error());
    auto stmt = guard->connection().prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(StorageError::sqlite("Query returned no rows"));
    auto n = stmt->row().get_i64(0);
    if (!n) return std::unexpected(n.error());
    total = *n;
    stmt->reset();
  }
  if (total < 0)
    return std::unexpected(StorageError::integrity("OCR active filtered count 不是有效的非负计数：" + std::to_string(total)));
  OcrKeysetPageRequest req;
  if (q.cursor) req.cursor = std::pair{q.cursor->sort_value, q.cursor->primary_key};
  req.search = q.search;
  req.limit = q.limit + 1;
  req.include_versions = include_versions;
  req.few_matches = q.search && !records::search_by_substring(*q.search) && total <= kFewMatches;
  auto fetched = ocr_record_keyset_page(store, req);
  if (!fetched) return std::unexpected(fetched.error());
  RecordPage page;
  page.total = static_cast<std::uint64_t>(total);
  auto& rows = fetched->rows;
  if (rows.size() > q.limit) {
    rows.resize(q.limit);
    page.next_cursor = active_cursor_encode({1, q.list_name, q.fingerprint, rows.back().sort_key, rows.back().record_pk});
  }
  for (auto& row : rows) {
    auto item = to_history_item(store, std::move(row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

// The image check of the batch load: a path only for a file of the recorded size.
StorageResult<std::optional<std::string>> batch_image_path(const std::optional<std::string>& data_dir,
                                                           const storage::AssetFileRow& a) {
  if (!a.is_present) return std::optional<std::string>();
  std::string path;
  if (a.managed_path) {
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
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status) ||
      std::filesystem::is_symlink(status))
    return std::optional<std::string>();
  if (a.byte_size) {
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || static_cast<std::int64_t>(size) != *a.byte_size) return std::optional<std::string>();
  }
  return std::optional<std::string>(utf8_lossy(path));
}

}  // namespace

StorageResult<OcrKeysetPage> ocr_record_keyset_page(StorageState& store, const OcrKeysetPageRequest& req) {
  const std::uint32_t limit = req.limit == 0 ? 1 : std::min<std::uint32_t>(req.limit, 500);
  const std::string search = req.search ? trim_search(*req.search) : std::string();
  const bool from_matches = req.few_matches && !search.empty() && !records::search_by_substring(search);
  std::string sql = std::string(kOcrSelect) + " FROM ocr_records r" +
                    (from_matches ? "" : " INDEXED BY idx_ocr_active_time") +
                    " WHERE r.deleted_at_ms IS NULL AND r.archived_month IS NULL";
  storage::SqlValues values;
  if (!search.empty()) {
    if (records::search_by_substring(search)) {
      sql += " AND (" + records::substring_match_sql({"r.result"}, search, values) + " OR " + notes_test("?") + ")";
      values.emplace_back(search);
    } else if (from_matches) {
      sql += " AND " + matched_keys_test("?", "?");
      values = {fts_phrase(search), search};
    } else {
      sql += " AND (" + fts_test("?") + " OR " + notes_test("?") + ")";
      values = {fts_phrase(search), search};
    }
  }
  if (req.cursor) {
    sql += " AND (r.sort_key, r.record_pk) < (?, ?)";
    values.emplace_back(req.cursor->first);
    values.emplace_back(req.cursor->second);
  }
  sql += " ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(limit));
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<OcrKeysetPage> {
    OcrKeysetPage page;
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    for (;;) {
      auto has = stmt->step();
      if (!has) {
        stmt->reset();
        return std::unexpected(has.error());
      }
      if (!*has) break;
      auto row = storage::ocr_record_from_row(stmt->row());
      if (!row) {
        stmt->reset();
        return std::unexpected(row.error());
      }
      page.rows.push_back(std::move(*row));
    }
    stmt->reset();
    if (req.include_versions && !page.rows.empty()) {
      auto vs = conn.prepare_cached(
          "SELECT version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json "
          "FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal");
      if (!vs) return std::unexpected(vs.error());
      for (auto& row : page.rows) {
        vs->reset();
        if (auto b = vs->bind_all(row.record_pk); !b) return std::unexpected(b.error());
        for (;;) {
          auto has = vs->step();
          if (!has) return std::unexpected(has.error());
          if (!*has) break;
          auto v = storage::ocr_version_from_row(vs->row());
          if (!v) return std::unexpected(v.error());
          row.versions.push_back(std::move(*v));
        }
      }
      vs->reset();
    }
    if (!page.rows.empty() && page.rows.size() == limit)
      page.next = std::pair{page.rows.back().sort_key, page.rows.back().record_pk};
    return page;
  });
}

StorageResult<std::vector<Json>> history_records_by_ids(StorageState& store, const std::vector<std::string>& ids,
                                                        bool include_versions) {
  if (ids.empty()) return std::vector<Json>{};
  struct Loaded {
    std::unordered_map<std::string, HistoryRecordDto> dtos;
    std::unordered_map<std::int64_t, storage::AssetFileRow> assets;
  };
  const std::string ids_json = json_compact(Json(ids));
  auto loaded = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Loaded> {
    struct ListRow {
      storage::OcrRecordRow row;
      std::vector<std::string> tags;
      std::optional<std::int64_t> restored;
      bool annotated = false;
      std::int64_t version_count = 0;
      std::optional<std::string> latest;
    };
    std::vector<ListRow> rows;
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
    for (;;) {
      auto has = stmt->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      const storage::Row row = stmt->row();
      ListRow lr;
      auto rec = storage::ocr_record_from_row(row);
      if (!rec) return std::unexpected(rec.error());
      lr.row = std::move(*rec);
      auto tags = row.get_text(18);
      if (!tags) return std::unexpected(tags.error());
      auto parsed = json_parse(*tags);
      if (!parsed || !parsed->is_array()) return std::unexpected(row.conversion_error(18, "not a JSON array of strings"));
      for (const auto& t : *parsed) {
        if (!t.is_string()) return std::unexpected(row.conversion_error(18, "not a JSON array of strings"));
        lr.tags.push_back(t.get<std::string>());
      }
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
    }
    Loaded out;
    std::vector<std::int64_t> keys;
    for (const auto& r : rows)
      if (r.row.image_asset_file_pk) keys.push_back(*r.row.image_asset_file_pk);
    auto assets = records::asset_file_rows_by_pks(conn, keys);
    if (!assets) return std::unexpected(assets.error());
    for (auto& a : *assets) out.assets.emplace(a.asset_file_pk, std::move(a));
    std::unordered_map<std::int64_t, std::vector<storage::OcrVersionRow>> versions;
    if (include_versions) {
      auto vs = conn.prepare(
          "SELECT v.version_pk,v.id,v.ordinal,v.result,v.prompt_name,v.prompt_text,v.engine,v.model,v.timestamp_ms,"
          "v.unknown_json,v.record_pk FROM ocr_versions v JOIN ocr_records r ON r.record_pk=v.record_pk WHERE r.id IN "
          "(SELECT value FROM json_each(?1)) ORDER BY v.record_pk,v.ordinal");
      if (!vs) return std::unexpected(vs.error());
      if (auto b = vs->bind_all(ids_json); !b) return std::unexpected(b.error());
      for (;;) {
        auto has = vs->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) break;
        auto v = storage::ocr_version_from_row(vs->row());
        if (!v) return std::unexpected(v.error());
        auto owner = vs->row().get_i64(10);
        if (!owner) return std::unexpected(owner.error());
        versions[*owner].push_back(std::move(*v));
      }
    }
    for (auto& lr : rows) {
      if (auto v = versions.find(lr.row.record_pk); v != versions.end()) lr.row.versions = std::move(v->second);
      const std::string id = lr.row.id;
      HistoryRecordDto dto = records::record_extra_flags(std::move(lr.row), std::move(lr.tags), std::nullopt,
                                                                 lr.annotated, lr.restored);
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
  for (const auto& [pk, a] : loaded->assets)
    if (a.managed_path && !data_dir)
      return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  std::vector<Json> out;
  for (const auto& id : ids) {
    auto it = loaded->dtos.find(id);
    if (it == loaded->dtos.end()) continue;
    HistoryRecordDto dto = std::move(it->second);
    loaded->dtos.erase(it);
    if (dto.image_asset_file_pk) {
      if (auto a = loaded->assets.find(*dto.image_asset_file_pk); a != loaded->assets.end()) {
        auto path = batch_image_path(data_dir, a->second);
        if (!path) return std::unexpected(path.error());
        dto.image_path = std::move(*path);
      }
    }
    out.push_back(records::history_record_to_json(dto));
  }
  return out;
}

StorageResult<void> ocr_items_attach_note_excerpts(StorageState& store, const std::optional<std::string>& search,
                                                   RecordPage& page) {
  if (!search) return {};
  const std::string term = trim_search(*search);
  if (term.empty()) return {};
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    for (Json& item : page.items) {
      if (item.value("privacyReviewPending", false)) continue;
      auto e = search_note_excerpt(conn, RecordKind::kOcr, item["id"].get<std::string>(), term);
      if (!e) return std::unexpected(e.error());
      if (*e) item["searchNoteExcerpt"] = **e;
      else item.erase("searchNoteExcerpt");
    }
    return {};
  });
}

StorageResult<RecordPage> active_page_ocr(StorageState& store, storage::RecordPageCache& cache,
                                          const ActiveHistoryRequest& r) {
  const std::string list = r.include_archived ? "ocr_all" : "ocr";
  auto q = active_page_prepare(list, r.search, r.tag_ids, r.only_favorites, r.groups_only,
                               r.pinned_first ? std::nullopt : r.cursor, r.limit);
  if (!q) return std::unexpected(q.error());
  StorageResult<RecordPage> page = [&]() -> StorageResult<RecordPage> {
    if (r.pinned_first) return pinned_first_ocr(store, cache, *q, r.cursor, r.include_versions);
    if (r.include_archived || !q->tag_ids.empty() || r.only_favorites || r.groups_only)
      return filtered_ocr(store, *q, r.include_versions);
    return fast_ocr(store, *q, r.include_versions);
  }();
  if (!page) return page;
  if (auto e = ocr_items_attach_note_excerpts(store, q->search, *page); !e) return std::unexpected(e.error());
  return page;
}

}  // namespace tessmark::pinned_record_page
