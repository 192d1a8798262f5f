// The active lists' query: validation and fingerprint, the ActiveCursor bound to it, the cut
// of a fetched page, and the list SQL of the three kinds in page, count and pinned forms.
#include <algorithm>

#include "pinned_record_page/pinned_record_page.h"
#include "records/records.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_time(std::string& out, std::optional<std::int64_t> t) {
  if (!t) {
    out.push_back('\0');
    return;
  }
  out.push_back('\x01');
  put_u64(out, static_cast<std::uint64_t>(*t));
}

std::string extend(std::string_view label, const std::string& fingerprint) {
  std::string bytes(label);
  bytes.push_back('\0');
  bytes += fingerprint;
  return sha256_hex(bytes);
}

std::string note_clause(std::string_view kind, std::string_view alias) {
  return "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='" + std::string(kind) + "' AND n.record_id=" +
         std::string(alias) + ".id AND instr(lower(n.content), lower(?)) > 0)";
}

std::string note_union(std::string_view kind, std::string_view key, std::string_view table) {
  return "SELECT noted." + std::string(key) + " FROM record_notes n CROSS JOIN " + std::string(table) +
         " noted ON noted.id = n.record_id WHERE n.kind='" + std::string(kind) + "' AND instr(lower(n.content), lower(?)) > 0";
}

std::string group_clause(RecordKind kind, std::string_view alias) {
  return " AND (" + storage::record_group_expression(kind, std::string(alias) + ".") + ") IS NOT NULL";
}

std::string favorite_clause(std::string_view alias) {
  const std::string a(alias);
  return " AND json_type(" + a + ".unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(" + a +
         ".unknown_json, '$.favoriteAtMs') > 0";
}

bool is_long(const std::optional<std::string>& search) { return search && !records::search_by_substring(*search); }

StorageResult<std::int64_t> limit_plus_one(const ActiveQuery& q, std::string_view overflow) {
  if (q.limit >= static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid(std::string(overflow)));
  return static_cast<std::int64_t>(q.limit) + 1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const std::string kFavoriteTime = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";

}  // namespace

std::string active_query_fingerprint_hex(std::string_view list_name, const std::optional<std::string>& search,
                                         std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                         const std::vector<std::string>& tag_ids) {
  std::string bytes("tessmark-active-query-v3");
  bytes.push_back('\0');
  bytes += list_name;
  bytes.push_back('\0');
  if (search) bytes += *search;
  bytes.push_back('\0');
  put_time(bytes, start);
  put_time(bytes, end);
  for (const auto& id : tag_ids) {
    put_u64(bytes, id.size());
    bytes += id;
  }
  return sha256_hex(bytes);
}

StorageResult<ActiveQuery> active_query_fingerprint(std::string_view list_name, const std::optional<std::string>& search,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::string>>& tag_ids,
                                                    const std::optional<std::string>& cursor,
                                                    std::optional<std::uint32_t> limit) {
  ActiveQuery q;
  q.list_name = std::string(list_name);
  if (start && end && *start > *end) return std::unexpected(invalid("startTimestamp 不能晚于 endTimestamp"));
  q.start_time = start;
  q.end_time = end;
  if (search) {
    std::string t = trim_search(*search);
    if (t.size() > 4096) return std::unexpected(invalid("active search 超过 4096 字节"));
    if (!t.empty()) q.search = std::move(t);
  }
  auto tags = normalize_tag_filter_ids(tag_ids);
  if (!tags) return std::unexpected(tags.error());
  q.tag_ids = std::move(*tags);
  q.fingerprint = active_query_fingerprint_hex(q.list_name, q.search, q.start_time, q.end_time, q.tag_ids);
  if (cursor) {
    auto c = active_cursor_decode(*cursor, q.list_name, q.fingerprint);
    if (!c) return std::unexpected(c.error());
    q.cursor = std::move(*c);
  }
  q.limit = limit ? std::clamp<std::uint32_t>(*limit, 1, 200) : 100;
  return q;
}

StorageResult<ActiveQuery> active_page_prepare(std::string_view list_name, const std::optional<std::string>& search,
                                               const std::optional<std::vector<std::string>>& tag_ids,
                                               bool only_favorites, bool groups_only,
                                               const std::optional<std::string>& cursor,
                                               std::optional<std::uint32_t> limit) {
  auto q = active_query_fingerprint(list_name, search, std::nullopt, std::nullopt, tag_ids, std::nullopt, limit);
  if (!q) return q;
  if (only_favorites) q->fingerprint = extend("tessmark-history-only-favorites", q->fingerprint);
  if (groups_only) q->fingerprint = extend("tessmark-history-groups-only", q->fingerprint);
  q->only_favorites = only_favorites;
  q->groups_only = groups_only;
  if (cursor) {
    auto c = active_cursor_decode(*cursor, q->list_name, q->fingerprint);
    if (!c) return std::unexpected(c.error());
    q->cursor = std::move(*c);
  }
  return q;
}

std::string active_cursor_encode(const ActiveCursor& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["kind"] = c.kind;
  j["querySha256"] = c.query_sha256;
  j["sortValue"] = c.sort_value;
  j["primaryKey"] = c.primary_key;
  return base64url_encode(json_compact(j));
}

StorageResult<ActiveCursor> active_cursor_decode(std::string_view text, std::string_view list_name,
                                                 std::string_view fingerprint) {
  if (text.size() > 1024) return std::unexpected(invalid("active cursor 超过长度限制"));
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(invalid("无效的 active cursor 编码"));
  if (bytes->size() > 512) return std::unexpected(invalid("active cursor 内容超过长度限制"));
  auto f = read_cursor_fields(*bytes, {"version", "kind", "querySha256", "sortValue", "primaryKey"});
  std::optional<std::int64_t> version, sort_value, pk;
  if (f) {
    version = json_i64((*f)[0]);
    sort_value = json_i64((*f)[3]);
    pk = json_i64((*f)[4]);
  }
  if (!f || !version || *version < 0 || *version > 255 || !(*f)[1].is_string() || !(*f)[2].is_string() ||
      !sort_value || !pk)
    return std::unexpected(invalid("无效的 active cursor 内容"));
  ActiveCursor c{static_cast<std::uint8_t>(*version), (*f)[1].get<std::string>(), (*f)[2].get<std::string>(),
                 *sort_value, *pk};
  if (c.version != 1 || c.kind != list_name || c.query_sha256 != fingerprint || c.primary_key <= 0)
    return std::unexpected(invalid("active cursor 与当前查询不匹配"));
  return c;
}

StorageResult<std::optional<std::string>> record_page_truncate_with_cursor(std::vector<PageRow>& rows,
                                                                           const ActiveQuery& q) {
  if (rows.size() <= q.limit) return std::optional<std::string>();
  rows.resize(q.limit);
  if (rows.empty()) return std::unexpected(StorageError::integrity("active page 截断后意外为空"));
  const PageRow& last = rows.back();
  return std::optional<std::string>(active_cursor_encode({1, q.list_name, q.fingerprint, last.time, last.pk}));
}

std::string record_restored_time_sql(RecordKind kind, std::string_view alias) {
  const auto& t = storage::record_kind_table(kind);
  const std::string a(alias);
  const std::string inner = "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE "
                            "a.kind='" + std::string(t.text) + "' AND a.record_id=" + a + "id)," + a +
                            std::string(t.time_column) + ")";
  if (kind != RecordKind::kPathRef) return inner;
  return "MAX(" + inner + ",COALESCE(CAST(json_extract(" + a + "unknown_json,'$.lastImportedAtMs') AS INTEGER),0))";
}

StorageResult<SqlStatement> record_page_sql_path_ref(const ActiveQuery& q, ListForm form) {
  SqlStatement out;
  SqlValues& v = out.values;
  const std::string select = form == ListForm::kPage ? "p.id, p.created_at_ms, p.path_ref_pk" : "count(*)";
  std::string scope, hint;
  if (q.list_name == "path_ref_all") {
    scope = "1 = 1";
    hint = " INDEXED BY idx_path_refs_all_time";
  } else if (q.list_name == "path_favorite") {
    scope = "json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(p.unknown_json, '$.favoriteAtMs') > 0";
    hint = " INDEXED BY idx_path_refs_all_time";
  } else if (form == ListForm::kPinned) {
    scope = storage::record_scope_sql(RecordKind::kPathRef, "p");
  } else {
    scope = "p.archived_month IS NULL";
    hint = " INDEXED BY idx_path_refs_active_time";
  }
  std::string from;
  if (is_long(q.search)) {
    from = "FROM (SELECT rowid AS matched_pk FROM path_references_fts WHERE path_references_fts MATCH ? UNION " +
           note_union("path_ref", "path_ref_pk", "path_references") +
           ") hit CROSS JOIN path_references p ON p.path_ref_pk = hit.matched_pk WHERE 1 = 1";
    v.emplace_back(fts_phrase(*q.search));
    v.emplace_back(*q.search);
  } else {
    from = "FROM path_references p" + hint + " WHERE 1 = 1";
  }
  std::string& sql = out.sql;
  sql = "SELECT " + select + " " + from + " AND " + scope;
  if (q.groups_only) sql += group_clause(RecordKind::kPathRef, "p");
  if (q.only_favorites) sql += favorite_clause("p");
  if (q.search) {
    sql += " AND (" + records::substring_match_sql({"p.original_path", "p.filename", "p.id"}, *q.search, v) + " OR " +
           note_clause("path_ref", "p") + ")";
    v.emplace_back(*q.search);
  }
  if (auto tags = storage::record_filter_sql(RecordKind::kPathRef, "p", q.tag_ids, v)) sql += " AND " + *tags;
  if (form == ListForm::kPage) {
    if (q.cursor) {
      sql += " AND (p.created_at_ms, p.path_ref_pk) < (?, ?)";
      v.emplace_back(q.cursor->sort_value);
      v.emplace_back(q.cursor->primary_key);
    }
    auto n = limit_plus_one(q, "active file reference limit 超出 i64");
    if (!n) return std::unexpected(n.error());
    sql += " ORDER BY p.created_at_ms DESC, p.path_ref_pk DESC LIMIT ?";
    v.emplace_back(*n);
  }
  replace_all(sql, "p.created_at_ms",
              q.list_name == "path_favorite" ? kFavoriteTime : record_restored_time_sql(RecordKind::kPathRef, "p."));
  return out;
}

StorageResult<SqlStatement> record_page_sql_paste(const ActiveQuery& q, ListForm form) {
  SqlStatement out;
  SqlValues& v = out.values;
  const bool favorites = q.list_name == "paste_favorite";
  const std::string sort = favorites ? kFavoriteTime : record_restored_time_sql(RecordKind::kPaste, "p.");
  const bool long_search = is_long(q.search);
  std::string from;
  if (favorites) {
    from = "FROM paste_items p WHERE json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND "
           "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
  } else if (q.list_name == "paste_all") {
    from = long_search ? "FROM paste_items p WHERE 1 = 1" : "FROM paste_items p INDEXED BY idx_paste_all_time WHERE 1 = 1";
  } else if (form == ListForm::kPinned) {
    from = "FROM paste_items p WHERE " + storage::record_scope_sql(RecordKind::kPaste, "p");
  } else {
    from = "FROM paste_items p INDEXED BY idx_paste_active_time WHERE p.archived_month IS NULL";
  }
  std::string& sql = out.sql;
  sql = form == ListForm::kPage ? "SELECT p.id, " + sort + ", p.item_pk " + from : "SELECT count(*) " + from;
  if (q.groups_only) sql += group_clause(RecordKind::kPaste, "p");
  if (q.only_favorites) sql += favorite_clause("p");
  if (q.search) {
    const std::string& s = *q.search;
    if (long_search && q.list_name == "paste_all") {
      sql += " AND p.item_pk IN (SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ? UNION SELECT item_pk "
             "FROM paste_items WHERE instr(lower(filename), lower(?)) > 0 OR instr(lower(id), lower(?)) > 0 UNION " +
             note_union("paste", "item_pk", "paste_items") + ")";
      v.emplace_back(fts_phrase(s));
    } else if (long_search) {
      sql += " AND (EXISTS(SELECT 1 FROM paste_items_fts f WHERE f.rowid = p.item_pk AND paste_items_fts MATCH ?) OR "
             "instr(lower(p.filename), lower(?)) > 0 OR instr(lower(p.id), lower(?)) > 0 OR " +
             note_clause("paste", "p") + ")";
      v.emplace_back(fts_phrase(s));
    } else {
      sql += " AND (" + records::substring_match_sql({"COALESCE(p.text_content, '')", "p.filename", "p.id"}, s, v) +
             " OR " + note_clause("paste", "p") + ")";
      v.emplace_back(s);
    }
    if (long_search)
      for (int i = 0; i < 3; ++i) v.emplace_back(s);
  }
  if (auto tags = storage::record_filter_sql(RecordKind::kPaste, "p", q.tag_ids, v)) sql += " AND " + *tags;
  if (form == ListForm::kPage) {
    if (q.cursor) {
      sql += " AND (" + sort + ", p.item_pk) < (?, ?)";
      v.emplace_back(q.cursor->sort_value);
      v.emplace_back(q.cursor->primary_key);
    }
    auto n = limit_plus_one(q, "active paste limit 超出 i64");
    if (!n) return std::unexpected(n.error());
    sql += " ORDER BY " + sort + " DESC, p.item_pk DESC LIMIT ?";
    v.emplace_back(*n);
  }
  return out;
}

StorageResult<SqlStatement> record_page_sql_ocr(const ActiveQuery& q, ListForm form) {
  SqlStatement out;
  SqlValues& v = out.values;
  const bool long_search = is_long(q.search);
  const bool all = q.list_name == "ocr_all";
  // A count of favorites reads the favorite index (a few percent of the records); a page
  // keeps to the list order, where favorites are met soon enough.
  const bool unhinted = long_search || (form == ListForm::kCount && q.only_favorites);
  std::string from;
  if (all) {
    from = unhinted ? "FROM ocr_records r WHERE r.deleted_at_ms IS NULL"
                    : "FROM ocr_records r INDEXED BY idx_ocr_all_time WHERE r.deleted_at_ms IS NULL";
  } else if (form == ListForm::kPinned) {
    from = "FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND " + storage::record_scope_sql(RecordKind::kOcr, "r");
  } else {
    from = unhinted ? "FROM ocr_records r WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL"
                    : "FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE r.archived_month IS NULL AND "
                      "r.deleted_at_ms IS NULL";
  }
  std::string& sql = out.sql;
  sql = "SELECT " + std::string(form == ListForm::kPage ? "r.id, r.sort_key, r.record_pk" : "count(*)") + " " + from;
  if (q.groups_only) sql += group_clause(RecordKind::kOcr, "r");
  if (q.only_favorites) sql += favorite_clause("r");
  if (q.search) {
    const std::string& s = *q.search;
    if (long_search) {
      // The matches are read from the index once (a rare word then finds its few records
      // directly) rather than looked up for every record of the list.
      sql += " AND r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ? UNION " +
             note_union("ocr", "record_pk", "ocr_records") + ")";
      v.emplace_back(fts_phrase(s));
    } else {
      sql += " AND (" + records::substring_match_sql({"r.result"}, s, v) + " OR " + note_clause("ocr", "r") + ")";
    }
    v.emplace_back(s);
  }
  if (auto tags = storage::record_filter_sql(RecordKind::kOcr, "r", q.tag_ids, v)) sql += " AND " + *tags;
  if (form == ListForm::kPage) {
    if (q.cursor) {
      sql += " AND (r.sort_key, r.record_pk) < (?, ?)";
      v.emplace_back(q.cursor->sort_value);
      v.emplace_back(q.cursor->primary_key);
    }
    auto n = limit_plus_one(q, "active OCR limit 超出 i64");
    if (!n) return std::unexpected(n.error());
    sql += " ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?";
    v.emplace_back(*n);
  }
  return out;
}

StorageResult<CountedRows> active_count_rows(Connection& conn, const SqlStatement& count, const SqlStatement& page,
                                             std::string_view label) {
  CountedRows out;
  auto n = conn.prepare(count.sql);
  if (!n) return std::unexpected(n.error());
  if (auto b = storage::bind_sql_values(*n, count.values); !b) return std::unexpected(b.error());
  auto has = n->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(StorageError::sqlite("Query returned no rows"));
  auto value = n->row().get_i64(0);
  if (!value) return std::unexpected(value.error());
  auto rows = conn.prepare(page.sql);
  if (!rows) return std::unexpected(rows.error());
  if (auto b = storage::bind_sql_values(*rows, page.values); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = rows->row();
    auto id = row.get_text(0);
    auto t = row.get_i64(1);
    auto pk = row.get_i64(2);
    if (!id || !t || !pk) return std::unexpected(!id ? id.error() : !t ? t.error() : pk.error());
    out.rows.push_back({std::move(*id), *t, *pk});
  }
  if (*value < 0)
    return std::unexpected(StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(*value)));
  out.total = static_cast<std::uint64_t>(*value);
  return out;
}

}  // namespace tessmark::pinned_record_page
