// Record pages: the month archive of each record kind paged by keyset or pinned-first
// (through the shared ordering cache) and their cursors bound to the query; the list statements
// and search excerpts they run come from records/. Reads only; never writes the store.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/page_cache.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::pinned_record_page {

using storage::Connection;
using storage::PinnedOrderRow;
using storage::RecordKind;
using storage::SqlValues;
using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;
using records::ActiveCursor;
using records::ActiveQuery;
using records::ArchiveCursor;
using records::ArchivePageQuery;
using records::archive_page_sql;
using records::fts_phrase;
using records::history_records_by_ids;
using records::ListForm;
using records::ocr_record_keyset_page;
using records::OcrKeysetPage;
using records::OcrKeysetPageRequest;
using records::record_page_sql_ocr;
using records::record_page_sql_paste;
using records::record_page_sql_path_ref;
using records::record_restored_time_sql;
using records::search_content_excerpt;
using records::search_note_excerpt;
using records::SqlStatement;

// ---- the managed state ----

// The ordering cache and the error journal hook every record read reports to.
struct RecordPagesState {
  storage::RecordPageCache cache;
  // (operation, error text, elapsed ms); set by the application, empty in plain tests.
  std::function<void(const std::string&, const std::string&, std::uint64_t)> record_error;
};
void manage_record_pages(app::AppContext& context);
// Hands a failed read's text to the error journal (operation history_load).
void report_read_failure(const RecordPagesState& pages, const std::string& text,
                         std::chrono::steady_clock::time_point started);
// The same for another operation (history_write for the group changes).
void report_failure(const RecordPagesState& pages, const std::string& operation, const std::string& text,
                    std::chrono::steady_clock::time_point started);
Result<void> register_record_page_commands(commands::Dispatcher& dispatcher);
// A storage command's answer: the body's JSON, or its failure text, handed to the error
// journal under `operation` (with the time the body took) before it is answered.
commands::CommandResult answer_journalled(commands::Invocation& inv, std::string_view operation,
                                          const std::function<std::expected<Json, std::string>()>& body);

// ---- text ----

// The first n characters (code points), then "…" when the text was longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);
// Unicode White_Space trimmed from both ends.
std::string trim_search(std::string_view text);
std::size_t char_count(std::string_view text);

// ---- SQL building blocks ----

// Rows (id, created_at_ms): every content group, and every legacy group of the kinds that has a
// valid creation time.
std::string group_times_sql(const std::vector<RecordKind>& kinds);
// `filter_sql` is a list's FROM ... WHERE ... clause (ListForm::kPinned); the ordering adds its own columns.
StorageResult<std::string> pinned_order_sql(std::string_view kind, std::string_view pin_list, std::string_view filter_sql,
                                            std::string_view stamp_column);
StorageResult<std::vector<PinnedOrderRow>> pinned_order_rows(Connection& conn, std::string_view kind,
                                                             std::string_view pin_list, std::string_view filter_sql,
                                                             std::string_view stamp_column, const SqlValues& values);
// A history list's matches by key alone (records::ocr_match_keys_sql), its scope tested on
// the key rows' copy: a live record, archived only with `with_archived` or when pinned.
struct HistoryMatchKeys {
  SqlStatement keys;
  bool with_archived = false;
  // Where set, gives the keys (rising) in place of `keys`.
  std::function<StorageResult<std::vector<std::int64_t>>(StorageState&, Connection&)> find;
  // Whether `find` gives fewer records than the filter (a search's matches): only then are its
  // keys worth listing to the ordering statement when memory cannot order them.
  bool narrows_filter = true;
  // Where set, names (in the open snapshot) every state the list's ordering depends on, so the
  // ordering is kept through writes while it stays; no value where it cannot be told.
  std::function<StorageResult<std::optional<std::string>>(StorageState&, Connection&)> lasting_stamp;
};
// The history or favourites list's ordering from the key rows' in-memory copy, its rows
// without ids (read with record_ids_of_keys for what is shown); absent when the copy cannot
// serve the snapshot or the list. The records are the filter's, or `matches`' when given.
StorageResult<std::optional<std::vector<PinnedOrderRow>>> pinned_rows_from_keys(
    StorageState& store, Connection& conn, RecordKind kind, std::string_view pin_list, std::string_view filter_sql,
    const SqlValues& values, const HistoryMatchKeys* matches);
// The matches of a searched paste-item or file-reference history list from the words and ids
// in memory (records::list_search_keys, narrowed by its tags); absent where only its filter
// can give them.
std::optional<HistoryMatchKeys> searched_list_matches(RecordKind kind, const ActiveQuery& query);
// Record ids by key and keys by id (records absent from the store left out).
StorageResult<std::unordered_map<std::int64_t, std::string>> record_ids_of_keys(Connection& conn, RecordKind kind,
                                                                                const std::vector<std::int64_t>& pks);
StorageResult<std::unordered_map<std::int64_t, std::string>> record_keys_of_ids(Connection& conn, RecordKind kind,
                                                                                const std::vector<std::string>& ids);
// Runs a transaction of the connection's default kind around `body`: COMMIT on success,
// ROLLBACK (errors ignored) while still inside one after a failure.
StorageResult<void> read_transaction(Connection& conn, const std::function<StorageResult<void>()>& body);

// ---- cursors ----

// A cursor record in JSON: an object with exactly `keys` (any order, each once) or an array of
// their values in key order, nothing but white space after it. The values in key order.
std::optional<std::vector<Json>> read_cursor_fields(std::string_view json, const std::vector<std::string_view>& keys);
// A JSON integer that fits a signed 64-bit value (no fraction, no exponent form).
std::optional<std::int64_t> json_i64(const Json& value);

struct PinCursor {
  std::string query;
  std::int64_t position = 0;
  std::int64_t timestamp = 0;
  std::int64_t restoration = 0;
  std::int64_t pk = 0;
};
std::string pin_cursor_encode(const PinCursor& cursor);  // base64url text
// The checks of a pinned-first page against its pin query text.
StorageResult<PinCursor> pin_cursor_decode(std::string_view text, std::string_view pin_query);

// Trimmed, sorted, without repeats; at most 32 entries, none blank.
StorageResult<std::vector<std::string>> normalize_tag_filter_ids(const std::optional<std::vector<std::string>>& ids);
StorageResult<ArchivePageQuery> archive_cursor_decode(std::string_view kind, const std::optional<std::string>& month,
                                                      std::optional<std::int64_t> start_timestamp,
                                                      std::optional<std::int64_t> end_timestamp,
                                                      const std::optional<std::string>& search,
                                                      const std::optional<std::vector<std::string>>& tag_ids,
                                                      const std::optional<std::string>& cursor,
                                                      std::optional<std::uint32_t> limit);


// ---- record flags read from unknown_json ----

struct RecordFlags {
  bool clipboard_manually_saved = false;
  bool clipboard_collected = false;
  std::optional<std::int64_t> clipboard_collected_at;  // only when collected
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::optional<std::int64_t> favorited_at;  // favoriteAtMs when an integer > 0
};
// `created_at_ms` stands in for a missing collection time.
RecordFlags record_flags(RecordKind kind, std::string_view id, const Json& unknown_json, std::int64_t created_at_ms);

// ---- pages ----

struct RecordPage {
  std::vector<Json> items;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
  std::map<std::string, std::int64_t> display_indices;
};
Json record_page_to_json(const RecordPage& page);

// One row of a listed page: the record id, its sort time and its integer key.
struct PageRow {
  std::string id;
  std::int64_t time = 0;
  std::int64_t pk = 0;
};

StorageResult<RecordPage> archive_page_paste(StorageState& store, storage::RecordPageCache& cache, bool pinned_first,
                                             const ArchivePageQuery& query, const std::optional<std::string>& cursor);
StorageResult<RecordPage> archive_page_path_ref(StorageState& store, storage::RecordPageCache& cache,
                                                bool pinned_first, const ArchivePageQuery& query,
                                                const std::optional<std::string>& cursor);

// Keys of the pinned-first ordering of one archive query (pin query text and cache key).
std::string archive_pin_query(const ArchivePageQuery& query);

// ---- the shared pinned-first engine ----

// One page cut from a pinned-first ordering: the kept ids with their display indices.
struct PinnedSlice {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
};
struct PinnedSliceRequest {
  RecordKind kind = RecordKind::kOcr;
  std::string pin_list;       // "history", "favorites" or "archive"
  std::string stamp_column;   // sort expression of the list (cache key; stamp of favorites lists)
  SqlStatement filter;        // the filtered list's FROM ... WHERE ... (ListForm::kPinned)
  std::string pin_query;      // "pins-v4:" + pin list + ":" + fingerprint
  std::optional<PinCursor> cursor;
  std::uint32_t limit = 100;
  std::optional<HistoryMatchKeys> matches;  // the history list's records by key, when known
};
// The ordering comes from the cache while the store is unchanged; loads no records.
StorageResult<PinnedSlice> pinned_first_slice(StorageState& store, storage::RecordPageCache& cache,
                                              const PinnedSliceRequest& request);
// Whether a history list is asked without filters: its pinned-first pages are then read from
// the list keys a page's worth at a time (history_from_keys), not ordered whole.
bool history_unfiltered(const ActiveQuery& query);
StorageResult<PinnedSlice> history_from_keys(StorageState& store, RecordKind kind, const ActiveQuery& query,
                                             const std::string& pin_query, const std::optional<PinCursor>& cursor);
// The whole ordered list behind a pinned-first page (filter, pin list and stamp as in
// `PinnedSliceRequest`), from the cache while the store is unchanged. Rows may lack their id
// (the history list's): `within` runs in the same snapshot to read what it needs.
StorageResult<storage::PinnedOrderRows> cached_pinned_order(
    StorageState& store, storage::RecordPageCache& cache, RecordKind kind, std::string_view pin_list,
    std::string_view stamp_column, const SqlStatement& filter,
    const std::function<StorageResult<void>(Connection&, const std::vector<PinnedOrderRow>&)>& within = {},
    const HistoryMatchKeys* matches = nullptr);

// ---- active lists ----

std::string active_query_fingerprint_hex(std::string_view list_name, const std::optional<std::string>& search,
                                         std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                         const std::vector<std::string>& tag_ids);
StorageResult<ActiveQuery> active_query_fingerprint(std::string_view list_name, const std::optional<std::string>& search,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::string>>& tag_ids,
                                                    const std::optional<std::string>& cursor,
                                                    std::optional<std::uint32_t> limit);
// The fingerprint extended by the favorites and groups flags; the cursor checked against it.
StorageResult<ActiveQuery> active_page_prepare(std::string_view list_name, const std::optional<std::string>& search,
                                               const std::optional<std::vector<std::string>>& tag_ids,
                                               bool only_favorites, bool groups_only,
                                               const std::optional<std::string>& cursor,
                                               std::optional<std::uint32_t> limit);
std::string active_cursor_encode(const ActiveCursor& cursor);
StorageResult<ActiveCursor> active_cursor_decode(std::string_view text, std::string_view list_name,
                                                 std::string_view fingerprint);
// Cuts limit + 1 fetched rows to the limit; the cursor after the last kept row when more were there.
StorageResult<std::optional<std::string>> record_page_truncate_with_cursor(std::vector<PageRow>& rows,
                                                                           const ActiveQuery& query);

struct CountedRows {
  std::uint64_t total = 0;
  std::vector<PageRow> rows;
};
// The filtered count and the page rows on the caller's connection and transaction.
StorageResult<CountedRows> active_count_rows(Connection& conn, const SqlStatement& count, const SqlStatement& page,
                                             std::string_view label);
// The same with the count known already (no count statement runs).
StorageResult<CountedRows> active_rows(Connection& conn, std::uint64_t total, const SqlStatement& page);

// Sets searchNoteExcerpt of OCR items not pending privacy review; nothing without a search.
StorageResult<void> ocr_items_attach_note_excerpts(StorageState& store, const std::optional<std::string>& search,
                                                   RecordPage& page);

struct ActiveHistoryRequest {
  std::optional<std::string> cursor, search;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::uint32_t> limit;
  bool include_archived = false;
  bool pinned_first = false;
  bool only_favorites = false;
  bool groups_only = false;
  bool include_versions = true;
};
StorageResult<RecordPage> active_page_ocr(StorageState& store, storage::RecordPageCache& cache,
                                          const ActiveHistoryRequest& request);
StorageResult<RecordPage> archive_page_ocr(StorageState& store, storage::RecordPageCache& cache, bool pinned_first,
                                           const ArchivePageQuery& query, const std::optional<std::string>& cursor);
// Orders each kind's whole archive as its first page asks it (pinned first, no month or
// search), so the first archive page a session opens is cut from a kept order.
void warm_archive_orders(StorageState& store, storage::RecordPageCache& cache);

// The display index of each requested record that the filtered history list holds (by id);
// indices count over the whole list, in its pinned-first order.
struct DisplayIndexRequest {
  std::vector<std::string> record_ids;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
};
StorageResult<std::map<std::string, std::int64_t>> history_display_indices(StorageState& store,
                                                                          storage::RecordPageCache& cache,
                                                                          const DisplayIndexRequest& request);
// The shared executor: the display index of each of `ids` in the list whose FROM ... WHERE ...
// clause (ListForm::kPinned) is `filter`, sorted by `order`, from the cached ordering.
StorageResult<std::map<std::string, std::int64_t>> record_display_indices(StorageState& store,
                                                                         storage::RecordPageCache& cache,
                                                                         RecordKind kind, std::string_view pin_list,
                                                                         const SqlStatement& filter,
                                                                         std::string_view order,
                                                                         const std::vector<std::string>& ids);

// The store's write generation as a reader must take it: before its snapshot.
std::uint64_t read_generation(const StorageState& store);

}  // namespace tessmark::pinned_record_page
