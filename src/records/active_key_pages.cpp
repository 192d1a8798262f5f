// The paste-item and file-reference lists' pages from the key rows' in-memory copy: the list
// order is a time the key rows hold, so count and page come from memory and only the page's
// ids are read, where the statements sort every record of the list by a computed time.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "records/list_key_reads.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/list_key_ids.h"
#include "storage/record_text_index.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

namespace {

void fold_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::vector<std::int64_t> merged(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

StorageResult<std::vector<std::int64_t>> id_search_matches(Connection& conn, RecordKind kind, const std::string& search) {
  const auto& t = storage::record_kind_table(kind);
  // The ids are tested here rather than by instr(lower()) in SQL, which copies every id to fold
  // it: lower() folds ASCII letters alone, so the same test on bytes folded the same way.
  auto stmt = conn.prepare_cached("SELECT " + std::string(t.key_column) + ", id FROM " + std::string(t.record_table));
  if (!stmt) return std::unexpected(stmt.error());
  std::string term = search;
  fold_ascii(term);
  sqlite3_stmt* raw = stmt->handle();
  std::vector<std::int64_t> keys;
  std::string id;
  auto walked = stmt->each_row([&](const storage::Row&) -> StorageResult<void> {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (!text) return {};  // lower(NULL) holds nothing
    id.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    fold_ascii(id);
    if (id.find(term) != std::string::npos) keys.push_back(sqlite3_column_int64(raw, 0));
    return {};
  });
  stmt->reset();
  if (!walked) return std::unexpected(walked.error());
  std::sort(keys.begin(), keys.end());
  return keys;
}

StorageResult<std::vector<std::int64_t>> id_search_matches(storage::StorageState& store, Connection& conn,
                                                           RecordKind kind, const std::string& search) {
  if (search.find('\0') == std::string::npos) {
    auto slot = store.list_key_ids.lock();
    if (!slot) return std::unexpected(slot.error());
    auto& ids = **slot;
    if (!ids) ids = std::make_unique<storage::ListKeyIds>();
    auto current = ids->catch_up(conn, store.revision.load(), kind);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      std::string term = search;
      fold_ascii(term);
      return ids->matching(kind, term);
    }
  }
  return id_search_matches(conn, kind, search);
}

namespace {

// A file-reference word search from the words and ids in memory: absent when they cannot
// answer it as its statement does.
StorageResult<std::optional<std::vector<std::int64_t>>> path_word_keys(storage::StorageState& store, Connection& conn,
                                                                       const std::string& search) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (search.find('\0') != std::string::npos) return Out();
  auto ids = id_search_matches(store, conn, RecordKind::kPathRef, search);
  if (!ids) return std::unexpected(ids.error());
  std::optional<storage::RecordTextIndex::PathReferenceHits> hits;
  {
    auto slot = store.text_index.lock();
    if (!slot) return std::unexpected(slot.error());
    storage::RecordTextIndex* index = built_text_index(store, **slot);
    auto current = index ? index->catch_up(conn, store.revision.load()) : StorageResult<bool>(false);
    if (!current) return std::unexpected(current.error());
    if (!*current) return Out();
    auto found = index->path_reference_hits(conn, search, *ids);
    if (!found) return std::unexpected(found.error());
    hits = std::move(*found);
  }
  if (!hits) return Out();
  std::vector<std::int64_t> keys = std::move(hits->matched);
  if (!hits->to_test.empty()) {
    // The few records whose texts the words cannot answer for: the statement's own test.
    SqlStatement tested;
    std::string list = "[";
    for (std::int64_t pk : hits->to_test) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
    tested.values.emplace_back(list + "]");
    tested.sql = "SELECT p.path_ref_pk FROM path_references p WHERE p.path_ref_pk IN (SELECT value FROM json_each(?)) AND " +
                 substring_match_sql({"p.original_path", "p.filename", "p.id"}, search, tested.values);
    auto passed = statement_keys(conn, tested);
    if (!passed) return std::unexpected(passed.error());
    keys = merged(keys, *passed);
  }
  auto noted = statement_keys(conn, note_keys_sql(RecordKind::kPathRef, search));
  if (!noted) return std::unexpected(noted.error());
  return Out(merged(keys, *noted));
}

}  // namespace

StorageResult<std::vector<std::int64_t>> list_search_keys(storage::StorageState& store, Connection& conn, RecordKind kind,
                                                          const std::string& search) {
  if (kind == RecordKind::kPathRef && !search_by_substring(search)) {
    // Its statement tests the ids among the trigram index's candidates already.
    auto words = path_word_keys(store, conn, search);
    if (!words) return std::unexpected(words.error());
    if (*words) return std::move(**words);
    return statement_keys(conn, active_search_keys_sql(kind, search));
  }
  SqlStatement hits = active_search_keys_sql(kind, search);
  if ((kind == RecordKind::kPathRef || search_by_substring(search)) && search.find('\0') == std::string::npos) {
    // The short-text index holds "file name, space, path" (a paste item's "text, space, file
    // name") folded as lower() folds them: a short trimmed term (no white space) is in it
    // exactly when it is in one of the two, so the candidates are the matches and no record is
    // read (every file reference, for "do").
    SqlStatement candidates;
    candidates.sql = short_text_candidates_sql(kind, search, candidates.values);
    const SqlStatement notes = note_keys_sql(kind, search);
    candidates.sql += " UNION ALL " + notes.sql;
    candidates.values.insert(candidates.values.end(), notes.values.begin(), notes.values.end());
    hits = std::move(candidates);
  }
  auto found = statement_keys(store, conn, hits);
  if (!found) return std::unexpected(found.error());
  auto ids = id_search_matches(store, conn, kind, search);
  if (!ids) return std::unexpected(ids.error());
  return merged(*found, *ids);
}

bool list_search_served_by_keys(const ActiveQuery& q) {
  if (!q.search || q.search->find('\0') != std::string::npos || q.only_favorites || q.groups_only || q.start_time ||
      q.end_time)
    return false;
  if (q.list_name != "paste" && q.list_name != "paste_all" && q.list_name != "path_ref" && q.list_name != "path_ref_all")
    return false;
  return std::none_of(q.tag_ids.begin(), q.tag_ids.end(), [](const std::string& id) { return id.starts_with("system:"); });
}

StorageResult<std::optional<KeyedRows>> active_rows_from_keys(storage::StorageState& store, Connection& conn,
                                                              RecordKind kind, const ActiveQuery& q) {
  const bool paste = kind == RecordKind::kPaste;
  // The favourite lists and mark read the record's own JSON, stricter than its key row.
  const bool all = q.list_name == "paste_all" || q.list_name == "path_ref_all";
  if ((!all && q.list_name != "paste" && q.list_name != "path_ref") || q.only_favorites || q.start_time ||
      q.end_time || (q.search && q.search->find('\0') != std::string::npos))
    return std::optional<KeyedRows>();
  for (const std::string& id : q.tag_ids)
    if (id.starts_with("system:")) return std::optional<KeyedRows>();  // tests of the record's own columns
  std::optional<std::vector<std::int64_t>> keys;
  if (q.search) {
    auto found = list_search_keys(store, conn, kind, *q.search);
    if (!found) return std::unexpected(found.error());
    keys = std::move(*found);
  }
  if (auto tagged = keep_tagged_keys(conn, kind, q.tag_ids, keys); !tagged) return std::unexpected(tagged.error());
  struct Listed {
    std::int64_t time, pk;
  };
  KeyedRows out;
  std::vector<Listed> after;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto consider = [&](std::int64_t pk, const storage::ListKeyValues& k) {
      if ((!all && k.archived) || (q.groups_only && !k.group_id)) return;
      // A paste item's list time is its activity; a file reference's the later of that and
      // its last import (the key row's entry time).
      const std::int64_t time = paste ? k.activity_at : k.entered_at;
      ++out.total;
      if (q.cursor && !(time < q.cursor->sort_value || (time == q.cursor->sort_value && pk < q.cursor->primary_key)))
        return;
      after.push_back({time, pk});
    };
    if (keys) {
      auto walk = mirror.walk(kind);
      for (std::int64_t pk : *keys)
        if (auto k = walk.find(pk)) consider(pk, *k);
    } else {
      mirror.each(kind, consider);
    }
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) return std::optional<KeyedRows>();
  const std::size_t wanted = std::min<std::size_t>(after.size(), static_cast<std::size_t>(q.limit) + 1);
  auto later = [](const Listed& a, const Listed& b) { return a.time != b.time ? a.time > b.time : a.pk > b.pk; };
  std::partial_sort(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(wanted), after.end(), later);
  auto id_of = conn.prepare_cached("SELECT id FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = ?1 AND pk = ?2");
  if (!id_of) return std::unexpected(id_of.error());
  for (std::size_t i = 0; i < wanted; ++i) {
    id_of->reset();
    if (auto b = id_of->bind_all(std::string(storage::record_kind_text(kind)), after[i].pk); !b)
      return std::unexpected(b.error());
    auto id = id_of->read_one([](const storage::Row& row) { return row.get_text(0); });
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(storage::StorageError::integrity("列表键行缺少记录 id"));
    out.rows.push_back({std::move(**id), after[i].time, after[i].pk});
  }
  id_of->reset();
  return std::optional<KeyedRows>(std::move(out));
}

StorageResult<std::optional<KeyedRows>> ocr_all_rows_from_keys(storage::StorageState& store, Connection& conn,
                                                                const ActiveQuery& q) {
  using None = std::optional<KeyedRows>;
  if (q.list_name != "ocr_all" || !q.search || q.search->find('\0') != std::string::npos || q.only_favorites ||
      q.groups_only || q.start_time || q.end_time)
    return None();
  auto hits = ocr_match_keys_sql(q);  // none for system tags
  if (!hits) return None();
  auto keys = statement_keys(store, conn, *hits);
  if (!keys) return std::unexpected(keys.error());
  std::vector<std::int64_t> listed;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(RecordKind::kOcr);
    // An image has a key row exactly while it is not deleted: the list's whole scope.
    for (std::int64_t pk : *keys)
      if (walk.find(pk)) listed.push_back(pk);
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) return None();
  KeyedRows out;
  out.total = listed.size();
  KeyPageOrder page{"ocr_records", "record_pk", "sort_key", "idx_ocr_all_time", "a.deleted_at_ms IS NULL", {}, {}, q.limit};
  if (q.cursor) page.after = std::pair{q.cursor->sort_value, q.cursor->primary_key};
  auto rows = ordered_key_page(conn, page, listed);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  return None(std::move(out));
}

}  // namespace tessmark::records
