// The record lists' statements: the content browser's units, the active lists of each kind in
// page, count and pinned forms, the archive pages, and the search excerpts.
#include <algorithm>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::records {
namespace {

using storage::RecordKind;
using storage::SqlValues;
using storage::Connection;
using storage::StorageError;

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

// `search_text`: what a content search reads, the text the short-text index holds.
struct UnitKind {
  std::string_view time_column, base, search_text, table, excerpt_text;
};
const UnitKind& unit_kind(RecordKind kind) {
  static const UnitKind k[] = {
      {"r.timestamp_ms", "r.deleted_at_ms IS NULL", "r.result", "ocr_records", "result"},
      {"r.modified_at_ms", "1", "COALESCE(r.text_content,'') || ' ' || r.filename", "paste_items",
       "COALESCE(text_content,'') || ' ' || filename"},
      {"r.created_at_ms", "1", "r.filename || ' ' || r.original_path", "path_references", "filename || ' ' || original_path"},
  };
  return k[static_cast<int>(kind)];
}

// The record's own text contains the term: through the kind's trigram index from three
// characters on (the tokenizer matches nothing shorter), else by substring.
std::string text_match_sql(RecordKind kind, const std::string& term, storage::SqlValues& values) {
  if (search_by_substring(term)) return substring_match_sql({unit_kind(kind).search_text}, term, values);
  const std::string phrase = fts_phrase(term);
  switch (kind) {
    case RecordKind::kOcr:
      values.emplace_back(phrase);
      return "r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?)";
    case RecordKind::kPaste:
      values.emplace_back(phrase);
      values.emplace_back(term);
      return "(r.item_pk IN (SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?) OR "
             "instr(lower(r.filename),lower(?))>0)";
    case RecordKind::kPathRef:
      values.emplace_back("{original_path filename} : " + phrase);
      return "r.path_ref_pk IN (SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH ?)";
  }
  return "0";
}

// The records whose own text holds a word: exactly those text_match_sql accepts, read from the
// full-text index (and, for paste items, their file names).
// `union_op`: " UNION ALL " where the caller removes repeats itself.
// `indexed_text`: false for the statement without the member the words in memory can give
// (empty when that is all of it).
std::string text_hits_sql(RecordKind kind, const std::string& term, storage::SqlValues& values,
                          std::string_view union_op = " UNION ", bool indexed_text = true) {
  if (indexed_text)
    values.emplace_back(kind == RecordKind::kPathRef ? "{original_path filename} : " + fts_phrase(term) : fts_phrase(term));
  switch (kind) {
    case RecordKind::kOcr: return indexed_text ? "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?" : "";
    case RecordKind::kPaste: {
      // The file names that may hold the term come from their trigram index (of the names as
      // lower() folds them) and the few names with a NUL; the exact test runs on those alone.
      const std::string u(union_op);
      std::string sql = (indexed_text ? "SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?" + u : "") +
                        "SELECT f.item_pk FROM "
                        "paste_items f WHERE f.item_pk IN (SELECT rowid FROM paste_items_filename_fts WHERE "
                        "paste_items_filename_fts MATCH ?) AND instr(lower(f.filename),lower(?))>0" + u + "SELECT "
                        "item_pk FROM paste_items INDEXED BY idx_paste_filename_nul WHERE instr(filename, char(0)) > 0 "
                        "AND instr(lower(filename),lower(?))>0";
      values.emplace_back(fts_phrase(ascii_lower(term)));
      values.emplace_back(term);
      values.emplace_back(term);
      return sql;
    }
    case RecordKind::kPathRef:
      return indexed_text ? "SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH ?" : "";
  }
  return "SELECT NULL WHERE 0";
}

// A superset of the records a word search over the text (`with_text`), group name and note can match, read
// from indexes (the full-text index, the group keys, the records with a legacy group name, the
// notes) so the exact test that follows runs on those few records instead of on every record.
// `legacy_at`: the records with a legacy group name come from a key list (a JSON array) bound
// later in place of the value at this index, instead of from the records.
// `with_notes`: false where the caller takes the noted records as matches itself.
std::string search_candidates_sql(RecordKind kind, const std::string& term, bool with_text,
                                  storage::SqlValues& values, std::optional<std::size_t>* legacy_at = nullptr,
                                  bool with_notes = true) {
  const auto& t = storage::record_kind_table(kind);
  const std::string k(t.text), key(t.key_column), table(t.record_table), member(t.legacy_group_key);
  std::string sql;
  if (with_text) sql = text_hits_sql(kind, term, values) + " UNION ";
  sql += "SELECT gk.pk FROM content_groups g CROSS JOIN record_list_keys gk INDEXED BY idx_list_keys_group ON "
         "gk.group_id=g.id AND gk.kind='" + k + "' WHERE instr(lower(g.name),lower(?))>0";
  values.emplace_back(term);
  // Records with a legacy group whose name holds the term: only those can match by it.
  if (legacy_at) {
    sql += " UNION SELECT value FROM json_each(?)";
    *legacy_at = values.size();
    values.emplace_back(std::string("[]"));
  } else {
    sql += " UNION SELECT " + key + " FROM " + table + " INDEXED BY idx_" + k + "_legacy_group_name WHERE json_extract(unknown_json, '$." +
           member + ".name') IS NOT NULL AND instr(lower(json_extract(unknown_json, '$." + member + ".name')),lower(?))>0";
    values.emplace_back(term);
  }
  if (!with_notes) return sql;
  sql += " UNION SELECT noted." + key + " FROM record_notes n CROSS JOIN " + table + " noted ON noted.id=n.record_id WHERE n.kind='" +
         k + "' AND instr(lower(n.content),lower(?))>0";
  values.emplace_back(term);
  return sql;
}

// Uncorrelated: the notes are tested once per statement, not looked up for every record the
// text test rejects (the ids are never NULL, so the rows are the same).
std::string note_clause(std::string_view kind, std::string_view alias) {
  return std::string(alias) + ".id IN (SELECT n.record_id FROM record_notes n WHERE n.kind='" + std::string(kind) +
         "' AND instr(lower(n.content), lower(?)) > 0)";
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

bool is_long(const std::optional<std::string>& search) { return search && !search_by_substring(*search); }

StorageResult<std::int64_t> limit_plus_one(const ActiveQuery& q, std::string_view overflow) {
  if (q.limit >= static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid(std::string(overflow)));
  return static_cast<std::int64_t>(q.limit) + 1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const std::string kFavoriteTime = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";

StorageResult<std::optional<std::string>> optional_text_query(Connection& conn, const std::string& sql,
                                                              const std::string& id, std::string_view term,
                                                              std::optional<std::string_view> kind) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto b = kind ? stmt->bind_all(id, std::string(term), std::string(*kind)) : stmt->bind_all(id, std::string(term));
  if (!b) return std::unexpected(b.error());
  auto text = stmt->read_one([](const storage::Row& row) { return row.get_opt_text(0); });
  if (!text) return std::unexpected(text.error());
  return text->value_or(std::nullopt);
}

// The group-name or note test of content_unit_statement, on record `r` alone.
std::string group_or_note_match_sql(RecordKind kind, const std::string& term, storage::SqlValues& values) {
  const auto& t = storage::record_kind_table(kind);
  const std::string k(t.text), member(t.legacy_group_key);
  values.emplace_back(term);
  values.emplace_back(term);
  return "instr(lower(COALESCE((SELECT g.name FROM content_groups g WHERE g.id=(COALESCE((SELECT m.group_id FROM "
         "content_group_members m WHERE m.kind='" + k + "' AND m.record_id=r.id),\n        CASE WHEN json_type(r.unknown_json,'$." +
         member + ".id')='text' THEN 'legacy:" + k + ":' || json_extract(r.unknown_json,'$." + member +
         ".id') END))),json_extract(r.unknown_json,'$." + member + ".name'),'')),lower(?))>0 OR EXISTS(SELECT 1 FROM "
         "record_notes n WHERE n.kind='" + k + "' AND n.record_id=r.id AND instr(lower(n.content), lower(?)) > 0)";
}

// One kind's matching records of a content search or tag filter, as their primary keys: a word
// from the full-text index, a short text by substring over every record, a group name or note on
// the records that have one; then the tags.
// `indexed_text` false: the statement's rest once the words in memory give the text matches
// and the legacy group candidates (search_candidates_sql's `legacy_at`).
std::string keyed_hits_sql(const ContentQuery& q, RecordKind kind, const std::string& term, storage::SqlValues& values,
                           std::string_view union_op = " UNION ", bool indexed_text = true,
                           std::optional<std::size_t>* legacy_at = nullptr) {
  const auto& t = storage::record_kind_table(kind);
  const std::string key(t.key_column), table(t.record_table);
  // Each part is appended on its own: the values follow the text in order.
  std::string hits;
  if (term.empty()) {
    hits = "SELECT r." + key + " FROM " + table + " r WHERE 1";
  } else if (!search_by_substring(term)) {
    hits = text_hits_sql(kind, term, values, union_op, indexed_text);
  } else {
    // The short-text index holds exactly the records whose searched text holds the term (it
    // indexes that very text): no record is read. Deleted images fall away at the key rows.
    hits = short_text_candidates_sql(kind, term, values);
  }
  if (!term.empty()) {
    if (!hits.empty()) hits += union_op;
    hits += "SELECT r." + key + " FROM " + table + " r WHERE r." + key + " IN (";
    hits += search_candidates_sql(kind, term, false, values, indexed_text ? nullptr : legacy_at, false);
    hits += ") AND (";
    hits += group_or_note_match_sql(kind, term, values);
    hits += ")";
    // A record whose note holds the term matches by the note alone: its row is not tested (a
    // short term may be in most notes).
    hits += std::string(union_op) + note_union(t.text, key, table);
    values.emplace_back(term);
  }
  const bool collected_only =
      !q.tag_ids.empty() && std::none_of(q.tag_ids.begin(), q.tag_ids.end(),
                                         [](const std::string& id) { return id.starts_with("system:"); });
  if (term.empty() && collected_only) {
    // The tag links alone: the key rows they are joined to hold only live records, so the
    // record row need not be read for each.
    hits = "SELECT DISTINCT rt." + key + " FROM " + std::string(t.tag_table) +
           " rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (";
    for (std::size_t i = 0; i < q.tag_ids.size(); ++i) {
      hits += i ? ", ?" : "?";
      values.emplace_back(q.tag_ids[i]);
    }
    return hits + ")";
  }
  // Tags test the record itself (system tags read its columns); collected tags lead as a key set.
  storage::SqlValues tag_values;
  if (auto tags = storage::record_filter_sql(kind, "r", q.tag_ids, tag_values)) {
    hits = term.empty() ? hits + " AND " + *tags
                        : "SELECT r." + key + " FROM " + table + " r WHERE r." + key + " IN (" + hits + ") AND " + *tags;
    values.insert(values.end(), tag_values.begin(), tag_values.end());
  }
  return hits;
}

// The hits joined to their key rows (alias k), kept to the query's scope and filters.
std::string keyed_hit_rows_sql(const ContentQuery& q, RecordKind kind, const std::string& select, storage::SqlValues& values) {
  const std::string k(storage::record_kind_table(kind).text);
  const std::string term = trim_unicode_white_space(q.search);
  const bool favorites = q.scope == "favorites";
  const std::string entered = favorites ? "k.favorite_at" : "k.entered_at";
  std::string s = "SELECT " + select + " FROM (WITH hit(pk) AS (" + keyed_hits_sql(q, kind, term, values) +
                  ") SELECT pk FROM hit) hit CROSS JOIN record_list_keys k INDEXED BY idx_list_keys_search ON k.kind='" +
                  k + "' AND k.pk=hit.pk WHERE ";
  if (favorites) s += "k.favorite = 1";
  else if (q.scope == "archive") s += "k.archived = 1";
  else if (q.scope == "history") s += "(k.archived = 0 OR k.history_pinned = 1)";
  else s += "1";
  if (q.groups_only) s += " AND k.group_id IS NOT NULL";
  if (q.only_favorites) s += " AND k.favorite = 1";
  if (q.month) {
    s += " AND k.archived_month=?";
    values.emplace_back(*q.month);
  }
  if (q.start_timestamp) {
    s += " AND " + entered + ">=?";
    values.emplace_back(*q.start_timestamp);
  }
  if (q.end_timestamp) {
    s += " AND " + entered + "<=?";
    values.emplace_back(*q.end_timestamp);
  }
  return s;
}

// One kind's units of a content search or tag filter: the matching records' keys first, then
// their list values from the key rows, not from each record's JSON and joined rows.
std::string keyed_search_units(const ContentQuery& q, RecordKind kind, const storage::PinTable& pins,
                               storage::SqlValues& values) {
  const std::string k(storage::record_kind_table(kind).text);
  const bool favorites = q.scope == "favorites";
  return keyed_hit_rows_sql(q, kind,
                            "'" + k + "' AS kind,k.id,k.group_id," + (favorites ? "k.favorite_at" : "k.entered_at") +
                                " AS entered_at,COALESCE((SELECT -p.position FROM " + pins.pin_table + " p WHERE p." +
                                pins.key_column + "=k.pk),9223372036854775807) AS pin_rank," +
                                (favorites ? "0" : "k.restoration") + " AS restoration,COALESCE(k.group_id,'record:" + k +
                                ":' || k.id) AS unit_key",
                            values);
}

}  // namespace

bool content_search_from_keys(const ContentQuery& q) {
  return (!trim_unicode_white_space(q.search).empty() || !q.tag_ids.empty()) && !q.ungrouped_only &&
         !(q.scope == "archive" && (q.start_timestamp || q.end_timestamp));
}

SqlStatement content_search_rows_statement(const ContentQuery& q, RecordKind kind) {
  SqlStatement out;
  out.sql = keyed_hit_rows_sql(q, kind,
                               std::string("k.id,k.group_id,") + (q.scope == "favorites" ? "k.favorite_at,0" : "k.entered_at,k.restoration") + ",k.pk",
                               out.values);
  return out;
}

SqlStatement content_search_hits_statement(const ContentQuery& q, RecordKind kind) {
  SqlStatement out;
  const std::string term = trim_unicode_white_space(q.search);
  out.sql = keyed_hits_sql(q, kind, term, out.values, " UNION ALL ");
  // A short term keeps its text test; only the legacy group names, read from every record that
  // has one, come from memory. A NUL is left to the statement.
  const bool short_term = search_by_substring(term);
  if (!term.empty() && q.tag_ids.empty() && (!short_term || term.find('\0') == std::string::npos)) {
    auto indexed = std::make_shared<SqlStatement::IndexedText>();
    indexed->kind = kind;
    indexed->term = term;
    indexed->rest.sql = keyed_hits_sql(q, kind, term, indexed->rest.values, " UNION ALL ", false, &indexed->legacy_at);
    indexed->words = !short_term;
    out.indexed = std::move(indexed);
  }
  return out;
}

std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The record's activity row, pin and group membership are each joined once (all keyed
// uniquely on the record) rather than looked up by one subquery per use: at 100,000 records
// the repeated lookups were most of the cost of a page.
StorageResult<SqlStatement> content_unit_statement(const ContentQuery& q) {
  SqlStatement out;
  const std::string term = trim_unicode_white_space(q.search);
  const bool favorites = q.scope == "favorites";
  const std::string pin_list = q.scope == "all" ? "history" : q.scope;
  bool first = true;
  // A search or tag filter reads its matches' list values from their key rows; the filters that need more of
  // the record than its key row holds keep the full statement.
  const bool keyed_search = content_search_from_keys(q);
  for (RecordKind kind : storage::kRecordKinds) {
    if (q.kind && *q.kind != kind) continue;
    const auto& t = storage::record_kind_table(kind);
    const UnitKind& uk = unit_kind(kind);
    const std::string k(t.text), member(t.legacy_group_key), key(t.key_column);
    auto pins = storage::pin_table_for_kind(k, pin_list);
    if (!pins) return std::unexpected(pins.error());
    const std::string group = "COALESCE(unit_member.group_id,\n        CASE WHEN json_type(r.unknown_json,'$." + member +
                              ".id')='text' THEN 'legacy:" + k + ":' || json_extract(r.unknown_json,'$." + member +
                              ".id') END)";
    const std::string entered =
        favorites ? "CAST(json_extract(r.unknown_json,'$.favoriteAtMs') AS INTEGER)"
                  : "MAX(COALESCE(unit_activity.restored_at_ms,unit_activity.created_at_ms,r." + std::string(t.time_column) +
                        "),COALESCE(CAST(json_extract(r.unknown_json,'$.lastImportedAtMs') AS INTEGER),0))";
    const std::string restoration = favorites ? "0" : "COALESCE(unit_activity.restore_order,0)";
    std::string& s = out.sql;
    if (!first) s += " UNION ALL ";
    first = false;
    if (keyed_search) {
      s += keyed_search_units(q, kind, *pins, out.values);
      continue;
    }
    s += "SELECT '" + k + "' AS kind,r.id," + group + " AS group_id," + entered +
         " AS entered_at,COALESCE(-unit_pin.position,9223372036854775807) AS pin_rank," + restoration +
         " AS restoration,\n            COALESCE(" + group + ",'record:" + k + ":' || r.id) AS unit_key FROM " +
         std::string(t.record_table) + " r LEFT JOIN " + pins->pin_table + " unit_pin ON unit_pin." + key + "=r." + key +
         " LEFT JOIN content_group_members unit_member ON unit_member.kind='" + k + "' AND unit_member.record_id=r.id";
    if (!favorites) s += " LEFT JOIN record_activity unit_activity ON unit_activity.kind='" + k + "' AND unit_activity.record_id=r.id";
    s += " WHERE " + std::string(uk.base);
    if (favorites) s += " AND COALESCE(json_extract(r.unknown_json,'$.favoriteAtMs'),0)>0";
    else if (q.scope == "archive") s += " AND r.archived_month IS NOT NULL";
    // Active (the base already keeps deleted OCR records out) or pinned in the history list,
    // whose pin table is the one joined in this scope.
    else if (q.scope == "history") s += " AND (r.archived_month IS NULL OR unit_pin." + key + " IS NOT NULL)";
    if (q.groups_only) s += " AND (" + group + ") IS NOT NULL";
    if (q.only_favorites) s += " AND COALESCE(json_extract(r.unknown_json,'$.favoriteAtMs'),0)>0";
    if (q.month) {
      s += " AND r.archived_month=?";
      out.values.emplace_back(*q.month);
    }
    const std::string time = q.scope == "archive" ? std::string(uk.time_column) : entered;
    if (q.start_timestamp) {
      s += " AND " + time + ">=?";
      out.values.emplace_back(*q.start_timestamp);
    }
    if (q.end_timestamp) {
      s += " AND " + time + "<=?";
      out.values.emplace_back(*q.end_timestamp);
    }
    if (q.ungrouped_only) {
      s += " AND (" + group + ") IS NULL";
      if (kind == RecordKind::kOcr) s += " AND r.image_asset_file_pk IS NOT NULL";
    }
    if (!term.empty()) {
      // The group is read by its own look-up rather than the joined membership: the whole test
      // then refers to the record alone and runs before the joins, on every record it rejects.
      if (!search_by_substring(term)) {
        s += " AND r." + key + " IN (";
        s += search_candidates_sql(kind, term, true, out.values);
        s += ") AND (";
        s += text_match_sql(kind, term, out.values);
        s += " OR ";
      } else {
        // The text is read by substring in every record; the group name and note only in the
        // records that have one.
        s += " AND (";
        s += text_match_sql(kind, term, out.values);
        s += " OR (r." + key + " IN (";
        s += search_candidates_sql(kind, term, false, out.values);
        s += ") AND (";
      }
      s += group_or_note_match_sql(kind, term, out.values);
      s += search_by_substring(term) ? ")))" : ")";
    }
    if (auto tags = storage::record_filter_sql(kind, "r", q.tag_ids, out.values)) s += " AND " + *tags;
  }
  return out;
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
    // Written as the favourite-time index's own expression (the same test on an integer), so
    // that index alone answers, in list order.
    scope = "json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND "
            "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
  } else if (form == ListForm::kPinned) {
    scope = storage::record_scope_row_sql(RecordKind::kPathRef, "p");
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
    from = "FROM path_references p" + (q.search ? std::string() : hint) + " WHERE 1 = 1";
  }
  std::string& sql = out.sql;
  sql = (form == ListForm::kPinned ? std::string() : "SELECT " + select + " ") + from + " AND " + scope;
  if (q.groups_only) sql += group_clause(RecordKind::kPathRef, "p");
  if (q.only_favorites) sql += favorite_clause("p");
  if (is_long(q.search)) {
    sql += " AND (" + substring_match_sql({"p.original_path", "p.filename", "p.id"}, *q.search, v) + " OR " +
           note_clause("path_ref", "p") + ")";
    v.emplace_back(*q.search);
  } else if (q.search) {
    // The short-text index's candidates tested, the ids and notes as one key list.
    const SqlStatement hits = active_search_keys_sql(RecordKind::kPathRef, *q.search);
    sql += " AND p.path_ref_pk IN (" + hits.sql + " UNION ALL SELECT i.path_ref_pk FROM path_references i WHERE ";
    v.insert(v.end(), hits.values.begin(), hits.values.end());
    sql += substring_match_sql({"i.id"}, *q.search, v) + ")";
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
  std::string from;
  if (favorites) {
    from = "FROM paste_items p WHERE json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND "
           "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
  } else if (q.list_name == "paste_all") {
    from = q.search ? "FROM paste_items p WHERE 1 = 1" : "FROM paste_items p INDEXED BY idx_paste_all_time WHERE 1 = 1";
  } else if (form == ListForm::kPinned) {
    from = "FROM paste_items p WHERE " + storage::record_scope_row_sql(RecordKind::kPaste, "p");
  } else {
    // A search's matches lead (the list time is computed: the time index gives no order).
    from = q.search ? "FROM paste_items p WHERE p.archived_month IS NULL"
                    : "FROM paste_items p INDEXED BY idx_paste_active_time WHERE p.archived_month IS NULL";
  }
  std::string& sql = out.sql;
  sql = form == ListForm::kPage    ? "SELECT p.id, " + sort + ", p.item_pk " + from
        : form == ListForm::kCount ? "SELECT count(*) " + from
                                   : from;
  if (q.groups_only) sql += group_clause(RecordKind::kPaste, "p");
  if (q.only_favorites) sql += favorite_clause("p");
  if (q.search) {
    // The text, file name, id and note matches as one key list, read once per statement: a
    // test per item would run a full-text query for each (seconds at a million records).
    const SqlStatement hits = active_search_keys_sql(RecordKind::kPaste, *q.search);
    sql += " AND p.item_pk IN (" + hits.sql + " UNION ALL SELECT i.item_pk FROM paste_items i WHERE ";
    v.insert(v.end(), hits.values.begin(), hits.values.end());
    sql += substring_match_sql({"i.id"}, *q.search, v) + ")";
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

SqlStatement active_search_keys_sql(RecordKind kind, const std::string& s) {
  const auto& t = storage::record_kind_table(kind);
  const std::string key(t.key_column), table(t.record_table), k(t.text);
  const bool paste = kind == RecordKind::kPaste;
  SqlStatement out;
  std::string& sql = out.sql;
  SqlValues& v = out.values;
  if (paste && !search_by_substring(s)) {
    sql = text_hits_sql(kind, s, v, " UNION ALL ");
  } else {
    // The list's text test on the records an index says may pass it: for a path reference
    // the word index (its id column too), else the short-text index of the texts but the id.
    // Appended one by one: the values follow the text in order.
    sql = "SELECT p." + key + " FROM " + table + " p WHERE p." + key + " IN (";
    if (search_by_substring(s)) {
      sql += short_text_candidates_sql(kind, s, v);
      sql += ") AND ";
      sql += paste ? substring_match_sql({"COALESCE(p.text_content, '')", "p.filename"}, s, v)
                   : substring_match_sql({"p.original_path", "p.filename"}, s, v);
    } else {
      sql += "SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH ?) AND ";
      v.emplace_back(fts_phrase(s));
      sql += substring_match_sql({"p.original_path", "p.filename", "p.id"}, s, v);
    }
  }
  sql += " UNION ALL " + note_union(k, key, table);
  v.emplace_back(s);
  if (paste && !search_by_substring(s)) {
    // The text member the words in memory can give.
    auto indexed = std::make_shared<SqlStatement::IndexedText>();
    indexed->kind = kind;
    indexed->term = s;
    indexed->rest.sql = text_hits_sql(kind, s, indexed->rest.values, " UNION ALL ", false) + " UNION ALL " +
                        note_union(k, key, table);
    indexed->rest.values.emplace_back(s);
    out.indexed = std::move(indexed);
  }
  return out;
}

SqlStatement note_keys_sql(RecordKind kind, const std::string& search) {
  const auto& t = storage::record_kind_table(kind);
  return {note_union(t.text, t.key_column, t.record_table), {search}, nullptr};
}

StorageResult<SqlStatement> record_page_sql_ocr(const ActiveQuery& q, ListForm form) {
  SqlStatement out;
  SqlValues& v = out.values;
  const bool long_search = is_long(q.search);
  const bool all = q.list_name == "ocr_all";
  // A count of favorites reads the favorite index (a few percent of the records), a count of
  // tags their links; a page keeps to the list order, where they are met soon enough.
  const bool unhinted = q.search || (form == ListForm::kCount && (q.only_favorites || !q.tag_ids.empty()));
  std::string from;
  if (all) {
    from = unhinted ? "FROM ocr_records r WHERE r.deleted_at_ms IS NULL"
                    : "FROM ocr_records r INDEXED BY idx_ocr_all_time WHERE r.deleted_at_ms IS NULL";
  } else if (form == ListForm::kPinned) {
    from = "FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND " + storage::record_scope_row_sql(RecordKind::kOcr, "r");
  } else {
    from = unhinted ? "FROM ocr_records r WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL"
                    : "FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE r.archived_month IS NULL AND "
                      "r.deleted_at_ms IS NULL";
  }
  std::string& sql = out.sql;
  sql = form == ListForm::kPage    ? "SELECT r.id, r.sort_key, r.record_pk " + from
        : form == ListForm::kCount ? "SELECT count(*) " + from
                                   : from;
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
      // The short-text index holds exactly the records whose text holds the term (the text
      // searched here): with the notes that hold it, these are the matches.
      sql += " AND r.record_pk IN (" + short_text_candidates_sql(RecordKind::kOcr, s, v) + " UNION " +
             note_union("ocr", "record_pk", "ocr_records") + ")";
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

std::optional<SqlStatement> ocr_match_keys_sql(const ActiveQuery& q) {
  if (q.groups_only || (!q.search && q.tag_ids.empty() && !q.only_favorites)) return std::nullopt;
  for (const std::string& id : q.tag_ids)
    if (id.starts_with("system:")) return std::nullopt;
  SqlStatement out;
  SqlValues& v = out.values;
  std::string tags;
  if (!q.tag_ids.empty()) {
    // As record_filter_sql's collected tags: a record with any of them.
    const auto& t = storage::record_kind_table(RecordKind::kOcr);
    tags = "SELECT rt.record_pk FROM " + std::string(t.tag_table) + " rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (";
    for (std::size_t i = 0; i < q.tag_ids.size(); ++i) tags += i ? ", ?" : "?";
    tags += ")";
  }
  // As favorite_clause gives them (an integer time is its own CAST), from the favourites' index
  // alone; the deleted ones it leaves out have no list anyway.
  const std::string favorites = q.only_favorites
      ? "SELECT record_pk FROM ocr_records INDEXED BY idx_ocr_favorite_live WHERE json_type(unknown_json, "
        "'$.favoriteAtMs') = 'integer' AND deleted_at_ms IS NULL AND CAST(json_extract(unknown_json, "
        "'$.favoriteAtMs') AS INTEGER) > 0"
      : "";
  if (q.search) {
    const std::string& s = *q.search;
    std::string hits;
    if (is_long(q.search)) {
      hits = "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?";
      v.emplace_back(fts_phrase(s));
    } else {
      hits = short_text_candidates_sql(RecordKind::kOcr, s, v);
    }
    out.sql = "WITH hit(pk) AS (" + hits + " UNION " + note_union("ocr", "record_pk", "ocr_records") + ") SELECT pk FROM hit";
    v.emplace_back(s);
    if (!tags.empty()) out.sql += " WHERE pk IN (" + tags + ")";
    if (!favorites.empty()) out.sql += std::string(tags.empty() ? " WHERE" : " AND") + " pk IN (" + favorites + ")";
    if (tags.empty() && favorites.empty() && is_long(q.search)) {
      auto indexed = std::make_shared<SqlStatement::IndexedText>();
      indexed->kind = RecordKind::kOcr;
      indexed->term = s;
      indexed->rest = {note_union("ocr", "record_pk", "ocr_records"), {s}, nullptr};
      out.indexed = std::move(indexed);
    }
  } else if (tags.empty()) {
    out.sql = favorites;
  } else {
    out.sql = tags + (favorites.empty() ? "" : " AND rt.record_pk IN (" + favorites + ")");
  }
  for (const std::string& id : q.tag_ids) v.emplace_back(id);
  return out;
}

StorageResult<std::optional<std::string>> search_content_excerpt(Connection& conn, RecordKind kind,
                                                                 const std::string& id, std::string_view search) {
  const UnitKind& ks = unit_kind(kind);
  const std::string t(ks.excerpt_text);
  const std::string hit = "instr(lower(" + t + "),lower(?2))";
  const std::string sql = "SELECT CASE WHEN " + hit + ">0 THEN CASE WHEN " + hit +
                          ">61 THEN '…' ELSE '' END || substr(" + t + ",max(1," + hit +
                          "-60),max(240,length(?2)+120)) END FROM " + std::string(ks.table) + " WHERE id=?1";
  return optional_text_query(conn, sql, id, trim_unicode_white_space(search), std::nullopt);
}

StorageResult<std::optional<std::string>> search_note_excerpt(Connection& conn, RecordKind kind, const std::string& id,
                                                              std::string_view search) {
  const UnitKind& ks = unit_kind(kind);
  const std::string t(ks.excerpt_text);
  const std::string hit = "instr(lower(n.content),lower(?2))";
  const std::string sql = "SELECT CASE WHEN " + hit + ">0 THEN CASE WHEN " + hit +
                          ">25 THEN '…' ELSE '' END || substr(n.content,max(1," + hit +
                          "-24),max(120,length(?2)+60)) END FROM record_notes n WHERE n.kind=?3 AND n.record_id=?1 AND "
                          "NOT EXISTS(SELECT 1 FROM " +
                          std::string(ks.table) + " WHERE id=?1 AND instr(lower(" + t + "),lower(?2))>0)";
  return optional_text_query(conn, sql, id, trim_unicode_white_space(search), storage::record_kind_text(kind));
}

StorageResult<SqlStatement> archive_page_sql(const ArchivePageQuery& q, ListForm form) {
  struct ArchiveKind {
    std::string_view table, alias, month_index, global_index, base, columns, range_col, first, second, kind_text;
  };
  static const ArchiveKind kinds[] = {
      {"ocr_records", "r", "idx_ocr_archive_month_time", "idx_ocr_archived_time_global", "r.deleted_at_ms IS NULL",
       "r.id, r.sort_key, r.record_pk", "timestamp_ms", "sort_key", "record_pk", "ocr"},
      {"paste_items", "p", "idx_paste_archive_month_time", "idx_paste_archived_time_global", "1 = 1",
       "p.id, p.modified_at_ms, p.item_pk", "modified_at_ms", "modified_at_ms", "item_pk", "paste"},
      {"path_references", "p", "idx_path_refs_archive_month_time", "idx_path_refs_archived_time_global", "1 = 1",
       "p.id, p.created_at_ms, p.path_ref_pk", "created_at_ms", "created_at_ms", "path_ref_pk", "path_ref"},
  };
  auto kind = storage::record_kind_from_text(q.kind);
  if (!kind) return std::unexpected(StorageError::invalid_data("未知的标签记录类型：" + q.kind));
  const ArchiveKind& k = kinds[static_cast<int>(*kind)];
  const std::string alias(k.alias), pre = alias + ".";
  SqlStatement out;
  std::string& sql = out.sql;
  SqlValues& v = out.values;
  const bool long_search = q.search && !search_by_substring(*q.search);
  const std::string note = q.search ? "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='" + std::string(k.kind_text) +
                                          "' AND n.record_id=" + alias + ".id AND instr(lower(n.content), lower(?)) > 0)"
                                    : "";
  if (*kind == RecordKind::kPathRef && long_search) {
    sql = form == ListForm::kPage    ? "SELECT p.id, p.created_at_ms, p.path_ref_pk "
          : form == ListForm::kCount ? "SELECT count(*) "
                                     : "";
    sql += "FROM (SELECT rowid AS matched_pk FROM path_references_fts WHERE path_references_fts MATCH ? UNION SELECT "
           "noted.path_ref_pk FROM record_notes n CROSS JOIN path_references noted ON noted.id = n.record_id WHERE "
           "n.kind='path_ref' AND instr(lower(n.content), lower(?)) > 0) hit CROSS JOIN path_references p ON "
           "p.path_ref_pk = hit.matched_pk WHERE 1 = 1";
    v.emplace_back(fts_phrase(*q.search));
    v.emplace_back(*q.search);
  } else {
    sql = (form == ListForm::kPage    ? "SELECT " + std::string(k.columns) + " "
           : form == ListForm::kCount ? std::string("SELECT count(*) ")
                                      : std::string()) +
          "FROM " + std::string(k.table) +
          " " + alias + " INDEXED BY " + std::string(q.month ? k.month_index : k.global_index) + " WHERE " +
          std::string(k.base);
  }
  if (!q.month) {
    sql += " AND " + pre + "archived_month IS NOT NULL";
  } else {
    sql += " AND " + pre + "archived_month = ?";
    v.emplace_back(*q.month);
  }
  if (q.start_timestamp) {
    sql += " AND " + pre + std::string(k.range_col) + " >= ?";
    v.emplace_back(*q.start_timestamp);
  }
  if (q.end_timestamp) {
    sql += " AND " + pre + std::string(k.range_col) + " <= ?";
    v.emplace_back(*q.end_timestamp);
  }
  if (q.search) {
    const std::string& s = *q.search;
    switch (*kind) {
      case RecordKind::kOcr:
        if (!long_search) {
          sql += " AND (" + substring_match_sql({"r.result", "r.id", "COALESCE(r.prompt_name, '')"}, s, v) +
                 " OR " + note + ")";
          v.emplace_back(s);
        } else {
          // The matches as one key list, read once per statement: a test per archived record
          // would run a full-text query for each (seconds at a million records).
          sql += " AND r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ? UNION " +
                 note_union("ocr", "record_pk", "ocr_records") + ")";
          v.emplace_back(fts_phrase(s));
          v.emplace_back(s);
        }
        break;
      case RecordKind::kPaste:
        if (!long_search) {
          // The short-text index's candidates tested, the ids and notes: one key list, not a
          // test of every archived item's texts.
          const SqlStatement hits = active_search_keys_sql(RecordKind::kPaste, s);
          sql += " AND p.item_pk IN (" + hits.sql + " UNION ALL SELECT i.item_pk FROM paste_items i WHERE ";
          v.insert(v.end(), hits.values.begin(), hits.values.end());
          sql += substring_match_sql({"i.id"}, s, v) + ")";
        } else {
          // As the OCR records' word search: the text, file name, id and note matches as one
          // key list (the ids read from their own index).
          sql += " AND p.item_pk IN (";
          sql += text_hits_sql(RecordKind::kPaste, s, v);
          sql += " UNION SELECT i.item_pk FROM paste_items i WHERE ";
          sql += substring_match_sql({"i.id"}, s, v);
          sql += " UNION " + note_union("paste", "item_pk", "paste_items") + ")";
          v.emplace_back(s);
        }
        break;
      case RecordKind::kPathRef:
        sql += " AND (" + substring_match_sql({"p.original_path", "p.filename", "p.id"}, s, v) + " OR " + note +
               ")";
        v.emplace_back(s);
        break;
    }
  }
  if (auto tags = storage::record_filter_sql(*kind, alias, q.tag_ids, v)) sql += " AND " + *tags;
  if (form == ListForm::kPage) {
    const std::string first = pre + std::string(k.first), second = pre + std::string(k.second);
    if (q.cursor) {
      sql += " AND (" + first + ", " + second + ") < (?, ?)";
      v.emplace_back(q.cursor->timestamp_ms);
      v.emplace_back(q.cursor->primary_key);
    }
    sql += " ORDER BY " + first + " DESC, " + second + " DESC LIMIT ?";
    v.emplace_back(static_cast<std::int64_t>(q.limit) + 1);
  }
  return out;
}


SqlStatement archive_search_keys_sql(RecordKind kind, const std::string& s) {
  const bool long_search = !search_by_substring(s);
  if (kind == RecordKind::kPathRef || (kind == RecordKind::kPaste && !long_search)) return active_search_keys_sql(kind, s);
  SqlStatement out;
  SqlValues& v = out.values;
  const auto& t = storage::record_kind_table(kind);
  const std::string notes = note_union(t.text, t.key_column, t.record_table);
  auto indexed = std::make_shared<SqlStatement::IndexedText>();
  indexed->kind = kind;
  indexed->term = s;
  if (kind == RecordKind::kOcr && !long_search) {
    // A prompt name is tested only where one is set (its own index holds those few).
    out.sql = short_text_candidates_sql(kind, s, v) +
              " UNION ALL SELECT record_pk FROM ocr_records INDEXED BY idx_ocr_prompt_named WHERE prompt_name IS NOT "
              "NULL AND instr(lower(prompt_name), lower(?)) > 0 UNION ALL " + notes;
    v.emplace_back(s);
    v.emplace_back(s);
    return out;
  }
  out.sql = text_hits_sql(kind, s, v, " UNION ALL ") + " UNION ALL " + notes;
  v.emplace_back(s);
  const std::string rest = text_hits_sql(kind, s, indexed->rest.values, " UNION ALL ", false);
  indexed->rest.sql = rest.empty() ? notes : rest + " UNION ALL " + notes;
  indexed->rest.values.emplace_back(s);
  out.indexed = std::move(indexed);
  return out;
}

std::optional<ArchiveTextTest> archive_text_test(RecordKind kind, const std::string& s) {
  const bool long_search = !search_by_substring(s);
  const auto& t = storage::record_kind_table(kind);
  const std::string key(t.key_column), table(t.record_table);
  ArchiveTextTest out;
  if (kind == RecordKind::kPaste && !long_search) {
    out.candidates.sql = short_text_candidates_sql(kind, s, out.candidates.values);
    out.test.sql = "SELECT p.item_pk FROM paste_items p WHERE p.item_pk IN (SELECT value FROM json_each(?)) AND " +
                   substring_match_sql({"COALESCE(p.text_content, '')", "p.filename"}, s, out.test.values);
  } else if (kind == RecordKind::kPathRef && !long_search) {
    // The index holds "file name, space, path": a short term (no white space) is in it exactly
    // when it is in one of the two, so no record need be read.
    out.candidates.sql = short_text_candidates_sql(kind, s, out.candidates.values);
  } else if (kind == RecordKind::kPathRef && long_search) {
    out.candidates.sql = "SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH ?";
    out.candidates.values.emplace_back("{original_path filename} : " + fts_phrase(s));
    auto indexed = std::make_shared<SqlStatement::IndexedText>();
    indexed->kind = kind;
    indexed->term = s;
    indexed->rest.sql = "SELECT NULL WHERE 0";
    out.candidates.indexed = std::move(indexed);
    out.test.sql = "SELECT p.path_ref_pk FROM path_references p WHERE p.path_ref_pk IN (SELECT value FROM json_each(?)) AND " +
                   substring_match_sql({"p.original_path", "p.filename", "p.id"}, s, out.test.values);
  } else {
    return std::nullopt;
  }
  out.notes.sql = note_union(t.text, key, table);
  out.notes.values.emplace_back(s);
  return out;
}

}  // namespace tessmark::records
