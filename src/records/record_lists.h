// Records: the list statements and counts behind the history, archive, favourite, tag and
// statistics views, stored file facts of one record, and the reads of the markdown mirror.
#pragma once
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- record list statements ----


// One statement with its bound values in placeholder order.
struct SqlStatement {
  std::string sql;
  storage::SqlValues values;
  // Set where one union member of `sql` is the trigram index's match of `term` in the text of
  // `kind`: `rest` is the statement without it, so the words in memory can give that member.
  struct IndexedText;
  std::shared_ptr<const IndexedText> indexed;
};
struct SqlStatement::IndexedText {
  storage::RecordKind kind;
  std::string term;
  SqlStatement rest;
  // The value of `rest` that takes the records whose legacy group name may hold the term, as a
  // JSON array of keys (from the same words in memory).
  std::optional<std::size_t> legacy_at;
  // False where `rest` finds the text matches itself (a short term, by the short-text index):
  // the words in memory give only the legacy group candidates.
  bool words = true;
};

// One FTS5 phrase: the text in double quotes, inner double quotes doubled.
std::string fts_phrase(std::string_view text);

// The content browser's filter, fields in their declared order (the array form follows it).
struct ContentQuery {
  std::optional<std::string> month;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<storage::RecordKind> kind;
  std::string scope = "history";
  std::string search;
  std::vector<std::string> tag_ids;
  bool groups_only = false;
  bool ungrouped_only = false;
  bool only_favorites = false;
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};
// The union of one SELECT of content units per kind with its bound values; the query is
// already validated.
StorageResult<SqlStatement> content_unit_statement(const ContentQuery& query);
// Rows (id, created_at_ms): the creation time of every content group and legacy group, the
// earliest where both give one, read from the list keys rather than every record's JSON.
std::string group_times_statement();

// One display unit of the content list: a record, or the matching records of its group.
struct ContentUnitMember {
  storage::RecordKind kind;
  std::string id;
  std::int64_t pin_rank = 0;
};
struct ContentUnit {
  std::string key;
  std::optional<std::string> group_id;
  std::int64_t entered_at = 0, pin_rank = 0, restoration = 0;
  std::vector<ContentUnitMember> members;  // newest first
};
// Where a page ends in list order (a cursor's values).
struct ContentPosition {
  std::int64_t pin = 0, time = 0, restoration = 0;
  std::string key;
};
struct ContentUnitPage {
  std::vector<ContentUnit> units;  // at most limit + 1, in list order
  std::int64_t total = 0, records = 0, pins = 0;
};
// True when a search or tag filter's page is read from its matches' key rows.
bool content_search_from_keys(const ContentQuery& query);
// Rows (id, group_id, list time, restore order, pk) of one kind's records that match a search or
// tag filter, from their key rows.
SqlStatement content_search_rows_statement(const ContentQuery& query, storage::RecordKind kind);
// The primary keys of one kind's records that match a search or tag filter, before scope; a
// key may come more than once.
SqlStatement content_search_hits_statement(const ContentQuery& query, storage::RecordKind kind);
// `conn` holds a read transaction on `store`'s database.
StorageResult<ContentUnitPage> content_search_page(storage::StorageState& store, storage::Connection& conn,
                                                   const ContentQuery& query, const std::optional<ContentPosition>& after);
// True when the query filters by scope and kind only: its page is read from the list keys.
bool content_units_from_keys(const ContentQuery& query);
// `conn` holds a read transaction on `store`'s database.
StorageResult<ContentUnitPage> content_unit_page(storage::StorageState& store, storage::Connection& conn,
                                                 const ContentQuery& query, const std::optional<ContentPosition>& after);
// The counts every content page carries: kinds with records, archived and favorite records.
struct ContentScopeCounts {
  std::vector<storage::RecordKind> kinds;
  std::int64_t archived = 0, favorites = 0;
};
StorageResult<ContentScopeCounts> content_scope_counts(storage::Connection& conn, const ContentQuery& query);

// A history list's pinned-first order without filters, read from the list keys.
struct HistoryPosition {
  std::int64_t pin = 0, stamp = 0, restoration = 0, pk = 0;
};
struct HistoryRow {
  std::string id;
  HistoryPosition at;
  std::int64_t display_index = 0;
};
struct HistorySlice {
  std::vector<HistoryRow> rows;  // at most limit + 1, after the position
  std::uint64_t total = 0;
};
// Any kind's history list the same way (the images' deep positions are counted from kept time
// spans, the other kinds' by walking the keys' time index). The grouped rows come from the key
// rows' copy of `store` where it serves, else (and with no store) from their statement.
StorageResult<HistorySlice> history_slice(storage::StorageState* store, storage::Connection& conn,
                                          storage::RecordKind kind, bool include_archived,
                                          const std::optional<HistoryPosition>& after, std::uint32_t limit);
StorageResult<std::map<std::string, std::int64_t>> ocr_history_display_indices(storage::Connection& conn,
                                                                              bool include_archived,
                                                                              const std::vector<std::string>& ids);

struct ActiveCursor {
  std::uint8_t version = 1;
  std::string kind;  // list name
  std::string query_sha256;
  std::int64_t sort_value = 0;
  std::int64_t primary_key = 0;
};
struct ActiveQuery {
  std::optional<std::int64_t> start_time, end_time;
  std::vector<std::string> tag_ids;  // normalised
  std::string fingerprint;
  std::optional<std::string> search;  // trimmed, absent when empty
  std::optional<ActiveCursor> cursor;
  std::string list_name;
  std::uint32_t limit = 100;
  bool only_favorites = false;
  bool groups_only = false;
};
// The active lists' statements of each kind: a page of (id, time, pk), a count, or (kPinned)
// the list's records as a FROM ... WHERE ... clause with no select list, which the pinned-first
// ordering completes with the columns it reads.
enum class ListForm { kPage, kCount, kPinned };
StorageResult<SqlStatement> record_page_sql_ocr(const ActiveQuery& query, ListForm form);
// The keys of the image list's search, tag and favourite matches, without the list's scope
// (deleted, archived, pinned), which the caller tests: absent for filters that read the
// records (groups, system tags).
std::optional<SqlStatement> ocr_match_keys_sql(const ActiveQuery& query);

// The distinct keys a statement's first column gives, rising (NULLs left out).
StorageResult<std::vector<std::int64_t>> statement_keys(storage::Connection& conn, const SqlStatement& keys);
// Narrows `keys` (every record when absent) to the records carrying any of `tag_ids`; no
// change when there are none.
StorageResult<void> keep_tagged_keys(storage::Connection& conn, storage::RecordKind kind,
                                     const std::vector<std::string>& tag_ids,
                                     std::optional<std::vector<std::int64_t>>& keys);
// The same, its indexed text member (if any) given by the words in memory
// (storage/record_text_index.h) when they can serve the snapshot open on `conn`.
StorageResult<std::vector<std::int64_t>> statement_keys(storage::StorageState& store, storage::Connection& conn,
                                                        const SqlStatement& keys);
// The words in memory held in `slot` (store.text_index, locked by the caller) once built; null
// while their first build, which this starts, runs.
storage::RecordTextIndex* built_text_index(storage::StorageState& store, storage::StorageState::TextIndexSlot& slot);
// The key rows' copy held in `slot` (store.list_key_mirror, locked by the caller) once built;
// null while its first build, which this starts, runs.
storage::ListKeyMirror* built_list_key_mirror(storage::StorageState& store, storage::StorageState::KeyCopySlot& slot);
// Starts the first builds of the key rows' copy and the words in memory, so that the first
// lists and searches after a start find them built. Below `from_records` records they are
// left to their first use, which builds them in a few milliseconds, and a start spends nothing.
// `then` runs on their thread once the key rows' copy and the archive's order times are built
// (while the store is held open for the words' build), for work that reads them, with the
// thread's own reader (closed after, so the pages it maps stay no part of the process).
void start_record_copies(storage::StorageState& store, std::int64_t from_records = 50000,
                         std::function<void(storage::Connection&)> then = {});
// Waits until no first build of the copies runs (they hold a reader, which the whole store's
// holder would wait for, and every read behind it), at most `limit`; true when none runs.
bool wait_for_record_copies(storage::StorageState& store, std::chrono::milliseconds limit);
// Runs `read` on the key rows' in-memory copy (storage/list_key_mirror.h) brought to the
// snapshot of the read transaction open on `conn`: false, without running it, when the copy
// cannot serve that snapshot or is still being built.
StorageResult<bool> with_list_key_mirror(storage::StorageState& store, storage::Connection& conn,
                                         const std::function<void(const storage::ListKeyMirror&)>& read);
// The keys of the paste items or file references whose text (not id) or note a list's search
// matches; the id test, which no index answers, is the caller's (id_search_matches).
SqlStatement active_search_keys_sql(storage::RecordKind kind, const std::string& search);
// The keys of the records of `kind` whose note holds `search`, as the list searches test notes.
SqlStatement note_keys_sql(storage::RecordKind kind, const std::string& search);
// The keys (rising) of the records of `kind` whose id holds `search` as instr(lower(id),
// lower(search)) finds it, reading only the id index.
StorageResult<std::vector<std::int64_t>> id_search_matches(storage::Connection& conn, storage::RecordKind kind,
                                                           const std::string& search);
// The same among the records with a key row, from the ids in memory (storage/list_key_ids.h)
// when they can serve the snapshot open on `conn`, else as above.
StorageResult<std::vector<std::int64_t>> id_search_matches(storage::StorageState& store, storage::Connection& conn,
                                                           storage::RecordKind kind, const std::string& search);
// The keys (rising) of the paste items or file references a list's search finds (their text,
// file name, id or note), as the list's statements find them, from the words and ids in memory
// where they can answer.
StorageResult<std::vector<std::int64_t>> list_search_keys(storage::StorageState& store, storage::Connection& conn,
                                                          storage::RecordKind kind, const std::string& search);
// Whether list_search_keys, narrowed by keep_tagged_keys, gives the records of the searched
// list `query` but for its scope (archived, pinned): no favourites, groups, time bounds or
// system tags.
bool list_search_served_by_keys(const ActiveQuery& query);
// One listed row of an active list: the record id, its list time and its integer key.
struct KeyedRow {
  std::string id;
  std::int64_t time = 0, pk = 0;
};
struct KeyedRows {
  std::uint64_t total = 0;
  std::vector<KeyedRow> rows;  // up to limit + 1, in list order
};
// A paste-item or file-reference list's count and page rows as its kCount and kPage statements
// give them, from the matches' keys and the key rows' in-memory copy, on the read transaction
// open on `conn`. Absent where only the rows can answer: favourite lists and filters, time
// bounds, system tags, or a snapshot the copy cannot serve.
StorageResult<std::optional<KeyedRows>> active_rows_from_keys(storage::StorageState& store, storage::Connection& conn,
                                                              storage::RecordKind kind, const ActiveQuery& query);
StorageResult<SqlStatement> record_page_sql_paste(const ActiveQuery& query, ListForm form);
StorageResult<SqlStatement> record_page_sql_path_ref(const ActiveQuery& query, ListForm form);
// Restoration-aware sort time of a record; `alias` ends with ".".
std::string record_restored_time_sql(storage::RecordKind kind, std::string_view alias);

struct ArchiveCursor {
  std::uint8_t version = 2;
  std::string kind;
  std::string query_sha256;
  std::int64_t timestamp_ms = 0;
  std::int64_t primary_key = 0;
};
struct ArchivePageQuery {
  std::string kind;
  std::optional<std::string> month;
  std::optional<std::string> search;  // trimmed, absent when empty
  std::optional<std::int64_t> start_timestamp, end_timestamp;
  std::vector<std::string> tag_ids;   // normalised
  std::string query_sha256;
  std::optional<ArchiveCursor> cursor;
  std::uint32_t limit = 50;
};
// Rows, count or filter (ListForm) statement of one kind's archive page.
StorageResult<SqlStatement> archive_page_sql(const ArchivePageQuery& query, ListForm form);
// The keys of the records whose text, prompt name or note an archive page's search matches
// (its id test is the caller's, as for active_search_keys_sql), its word member marked for the
// words in memory; without the archive's scope.
SqlStatement archive_search_keys_sql(storage::RecordKind kind, const std::string& search);
// Where a search's text matches are tested record by record (a paste item's short text, a file
// reference's text), the same matches in three parts, so the test runs only on the archived
// candidates: a superset of the text matches, the exact test of the keys of a JSON array (bound
// before `test.values`; none when the candidates are exact) and the note matches. Absent where
// archive_search_keys_sql needs no test.
struct ArchiveTextTest {
  SqlStatement candidates, test, notes;
};
std::optional<ArchiveTextTest> archive_text_test(storage::RecordKind kind, const std::string& search);
// A list ordered by one record column (newest first, then by key) and the index it is walked
// along; `scope` (record alias "a") holds every listed record.
struct KeyPageOrder {
  std::string_view table, key, order, index;
  std::string scope;
  storage::SqlValues scope_values;
  std::optional<std::pair<std::int64_t, std::int64_t>> after;  // (order value, key) of the cursor
  std::uint32_t limit = 50;
};
// The page (up to limit + 1 rows after the cursor) of `listed` (rising keys, all in scope):
// few are read by key and sorted, many met along the index.
StorageResult<std::vector<KeyedRow>> ordered_key_page(storage::Connection& conn, const KeyPageOrder& order,
                                                      const std::vector<std::int64_t>& listed);
// The image list with the archive, searched: its count and page rows as its kCount and kPage
// statements give them, from the matches' keys and the key rows' copy. Absent where only the
// statements can answer (favourites, groups, time bounds, system tags, a NUL in the search, a
// snapshot the copy cannot serve).
StorageResult<std::optional<KeyedRows>> ocr_all_rows_from_keys(storage::StorageState& store, storage::Connection& conn,
                                                               const ActiveQuery& query);
// The keys (rising) of every record an archive page's search lists (its scope, month, time
// bounds and tags), on the read transaction open on `conn`; absent as for archive_rows_from_keys.
StorageResult<std::optional<std::vector<std::int64_t>>> archive_search_keys(storage::StorageState& store,
                                                                            storage::Connection& conn,
                                                                            const ArchivePageQuery& query);
// The same for a page searched or not: without a search, every archived record of the kind
// (in the month, tags and time bounds) from the key rows' copy.
StorageResult<std::optional<std::vector<std::int64_t>>> archive_listed_keys(storage::StorageState& store,
                                                                            storage::Connection& conn,
                                                                            const ArchivePageQuery& query);
// The state an unsearched, untagged archive ordering of `kind` without time bounds depends on,
// as of the snapshot open on `conn`: its archived key rows (with their order times) and its
// pins. Absent when the key rows' copy cannot serve the snapshot.
StorageResult<std::optional<std::string>> archive_order_stamp(storage::StorageState& store, storage::Connection& conn,
                                                              storage::RecordKind kind);
// An archive page's count and rows (up to limit + 1, in page order) as its kCount and kPage
// statements give them, from the search's matches and the key rows' in-memory copy, on the
// read transaction open on `conn`. Absent where only the statements can answer: no search,
// system tags, a NUL in the search, or a snapshot the copy cannot serve.
StorageResult<std::optional<KeyedRows>> archive_rows_from_keys(storage::StorageState& store, storage::Connection& conn,
                                                               const ArchivePageQuery& query);

// The record's own text, or its note, around the first hit; none without a hit.
StorageResult<std::optional<std::string>> search_content_excerpt(storage::Connection& conn, storage::RecordKind kind,
                                                                 const std::string& id, std::string_view search);
StorageResult<std::optional<std::string>> search_note_excerpt(storage::Connection& conn, storage::RecordKind kind,
                                                              const std::string& id, std::string_view search);

// The count of the OCR history's filtered list (`query`, without a cursor) from the list keys
// and their in-memory copy, in the read transaction open on `conn`; absent when a filter
// needs the records themselves or the copy cannot serve the snapshot.
StorageResult<std::optional<std::int64_t>> ocr_active_count_from_keys(storage::StorageState& store,
                                                                      storage::Connection& conn, const ActiveQuery& query);
// Live, unarchived OCR records matching the trimmed search (all of them without one).
StorageResult<std::int64_t> live_ocr_count(storage::StorageState& store, const std::optional<std::string>& search);

struct OcrKeysetPageRequest {
  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;  // (sort_key, record_pk)
  std::optional<std::string> search;
  std::uint32_t limit = 100;
  bool include_versions = false;
  // The search matches few records (the caller counted them): read them through the
  // full-text or short-text index instead of walking the whole list for them.
  bool few_matches = false;
};
struct OcrKeysetPage {
  std::vector<storage::OcrRecordRow> rows;
  std::optional<std::pair<std::int64_t, std::int64_t>> next;
};
// Live, unarchived OCR records newest first by keyset on the active-time index.
StorageResult<OcrKeysetPage> ocr_record_keyset_page(storage::StorageState& store, const OcrKeysetPageRequest& request);

// History forms of the live records among `ids`, in id order (unknown, deleted and repeated
// ids add nothing). Without versions the items carry versionCount and latestVersionId.
StorageResult<std::vector<Json>> history_records_by_ids(storage::StorageState& store, const std::vector<std::string>& ids,
                                                        bool include_versions);

// ---- counts behind the archive views and the statistics ----


struct ArchivedMonthRow {
  std::string month;
  std::int64_t count = 0;
};
// Archived live records of the kind per month, the newest month first.
StorageResult<std::vector<ArchivedMonthRow>> archived_month_rows(storage::Connection& conn, storage::RecordKind kind);

struct ArchiveScopeRow {
  std::int64_t archive_count = 0;  // archived live records
  bool active_favorites = false, archived_favorites = false;
};
// In the read transaction open on `conn`.
StorageResult<ArchiveScopeRow> archive_scope_row(storage::StorageState& store, storage::Connection& conn,
                                                 storage::RecordKind kind);

struct RecordStatsRow {
  std::string key;
  std::int64_t ocr = 0, paste = 0, path_ref = 0;
};
// Records per period (strftime `format` of the local time, or the ISO week), oldest period
// first; OCR records count once they hold a text or were read as having none.
StorageResult<std::vector<RecordStatsRow>> record_stats_rows(storage::Connection& conn, const std::string& format,
                                                             bool iso_week, std::int64_t timezone_offset_minutes,
                                                             std::optional<std::int64_t> window_start);


// ---- counts behind the system tags ----


// Live OCR records and paste items with a cleanup suggestion still open.
StorageResult<std::int64_t> cleanup_suggested_record_count(storage::Connection& conn);
// Live records of every kind with a non-empty note.
StorageResult<std::int64_t> noted_record_count(storage::Connection& conn);
// Text paste items with at least one earlier version.
StorageResult<std::int64_t> versioned_paste_text_count(storage::Connection& conn);
// Archived live records of every kind.
StorageResult<std::int64_t> archived_record_count(storage::Connection& conn);

// Link rows per tag key, whatever the state of their record: the live records' tallies plus
// the few links of deleted images. Tags without links are left out.
StorageResult<std::unordered_map<std::int64_t, std::int64_t>> tag_link_counts(storage::Connection& conn);

struct TagTallyRow {
  std::string tag_id;
  std::int64_t count = 0;
};
// Live records of the kind per stored tag, tags with none left out.
StorageResult<std::vector<TagTallyRow>> tagged_record_counts(storage::Connection& conn, storage::RecordKind kind);
// Live records of the kind that a system tag's filter lets through.
StorageResult<std::int64_t> system_tag_record_count(storage::Connection& conn, storage::RecordKind kind,
                                                    std::string_view tag_id);


// ---- stored file facts of one record ----


struct PasteItemFileRow {
  std::string kind;  // the paste item kind
  std::optional<std::string> managed_path, external_path;
};
// The paste item with that id and its file (none: no such item).
StorageResult<std::optional<PasteItemFileRow>> paste_item_file_row(storage::Connection& conn, const std::string& id);

struct PathReferenceFileRow {
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;
  Json extra;  // the row's unknown_json
};
StorageResult<std::optional<PathReferenceFileRow>> path_reference_file_row(storage::Connection& conn,
                                                                           const std::string& id);
// Whether an OCR record (soft-deleted ones too) shows the file at that managed path.
StorageResult<bool> ocr_record_shows_managed_file(storage::Connection& conn, const std::string& managed_path);
// Whether an OCR record (soft-deleted ones too) has that id.
StorageResult<bool> ocr_record_id_taken(storage::Connection& conn, const std::string& id);

// ---- favourite OCR records ----


// The favourite time of an OCR record row `r`, as SQL.
inline constexpr std::string_view kFavoriteTimeSql = "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)";

struct FavoriteQuery {
  std::optional<std::int64_t> start_time, end_time;  // favourite time range, inclusive
  std::vector<std::string> tag_ids;
  std::optional<std::string> search;  // trimmed
  std::string search_phrase;          // `search` as one full-text phrase
  std::optional<std::pair<std::int64_t, std::int64_t>> after;  // keyset: (favourite time, record_pk)
  std::uint32_t limit = 100;
};
// The live favourites outside the pinned list that match (alias r): the count form, or the
// rows (id, favourite time, record_pk) of one page plus one, newest favourite first.
void favorite_history_statement(const FavoriteQuery& q, ListForm form, std::string& sql,
                                storage::SqlValues& values);

struct FavoritePageRows {
  std::vector<storage::OcrRecordRow> rows;  // at most the limit
  std::uint64_t total = 0;
  std::optional<std::int64_t> last_sort_value;  // the last row's favourite time when more follow
};
// Tags not applied: the count, one page of whole rows and their versions in one snapshot.
StorageResult<FavoritePageRows> favorite_history_rows(storage::StorageState& store, const FavoriteQuery& q,
                                                      bool include_versions);
// The pinned live favourites with their versions, highest position first.
StorageResult<std::vector<storage::OcrRecordRow>> pinned_favorite_rows(storage::StorageState& store);
// The pinned favourites take the positions they hold now in the order of `record_ids`, which
// must name exactly the pinned live favourites (distinct ids, checked by the caller).
StorageResult<void> reorder_favorite_pins(storage::StorageState& store, const std::vector<std::string>& record_ids);

// ---- reads of the markdown mirror ----


// Up to 100 ids of `kind` above `after`, by id, that `condition` (over the alias r) selects.
StorageResult<std::vector<std::string>> mirror_selected_ids(storage::Connection& conn, storage::RecordKind kind,
                                                            const std::string& condition,
                                                            const storage::SqlValues& values, const std::string& after);
// What a mirrored page shows of one record beyond its export row.
struct MirrorRecordFacts {
  Json extra = Json::object();                 // unknown_json
  std::optional<std::string> group_id;          // membership, else "legacy:<kind>:<id>"
  std::optional<std::string> group_name;        // membership's group, else the legacy name
  std::optional<std::string> source_app;        // the source application's name
  std::vector<std::string> tag_names;           // of `tag_ids` not starting with "system:"
};
StorageResult<MirrorRecordFacts> mirror_record_facts(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& id, const std::vector<std::string>& tag_ids);

}  // namespace tessmark::records
