// The list pages of paste items and path references on the shared page engine: plain and
// filtered keyset pages, pinned-first pages from the cached ordering, and search excerpts.
#include <unordered_map>

#include "paste_snippets/paste_snippets_internal.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage_sql.h"

namespace tessmark::paste_snippets {

namespace pages = pinned_record_page;
using storage::Connection;
using storage::RecordKind;

namespace {

// The list forms of one kind: how its rows are listed, loaded and built.
struct KindLists {
  RecordKind kind;
  // Called with kPinned for the filter of a pinned page, and with kCount and kPage for the two
  // statements of a keyset page.
  StorageResult<pages::SqlStatement> (*sql)(const pages::ActiveQuery&, pages::ListForm);
  std::string_view count_label;
  // The item of one listed id; none when it is gone or no longer belongs to the list.
  std::function<StorageResult<std::optional<Json>>(const std::string&, const pages::ActiveQuery&, bool recheck)> build;
};

// Makes up to two passes over the built items, each in its own read transaction: content excerpts
// when asked for, then note excerpts. An error in either fails the whole page. Items are matched
// by their id key, so every built DTO must carry one.
StorageResult<void> attach_excerpts(StorageState& state, pages::RecordPage& page, RecordKind kind,
                                    const std::string& search, bool content) {
  auto pass = [&](bool notes) {
    return storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
      for (Json& item : page.items) {
        const std::string id = item["id"].get<std::string>();
        // A note is not excerpted while the record still awaits its privacy review; the content
        // pass does not apply this test.
        if (notes && item.value("privacyReviewPending", false)) continue;
        auto e = notes ? pages::search_note_excerpt(conn, kind, id, search)
                       : pages::search_content_excerpt(conn, kind, id, search);
        if (!e) return std::unexpected(e.error());
        // Written only on a match. The content pass then overwrites the preview set by the DTO,
        // while the note pass adds a key of its own.
        if (*e) item[notes ? "searchNoteExcerpt" : "preview"] = **e;
      }
      return true;
    });
  };
  if (content)
    if (auto r = pass(false); !r) return std::unexpected(r.error());
  if (auto r = pass(true); !r) return std::unexpected(r.error());
  return {};
}

// Builds a page in pinned-first order. The slice decides order, total and next cursor; the items
// are loaded afterwards, one by one.
StorageResult<pages::RecordPage> pinned_page(StorageState& state, storage::RecordPageCache& cache,
                                             const pages::ActiveQuery& q, const std::optional<std::string>& cursor,
                                             const KindLists& k, std::string_view pin_list, std::string_view stamp) {
  auto filter = k.sql(q, pages::ListForm::kPinned);
  if (!filter) return std::unexpected(filter.error());
  pages::PinnedSliceRequest req;
  req.kind = k.kind;
  req.pin_list = std::string(pin_list);
  req.stamp_column = std::string(stamp);
  req.filter = std::move(*filter);
  // Only the history list gets a match set; the favourites list relies on its SQL filter alone.
  if (pin_list == "history") req.matches = pages::searched_list_matches(k.kind, q);
  // Names the list and its filter, as in pins-v4:history: plus the fingerprint. It must be set
  // before the cursor is decoded, because the cursor is decoded against it.
  req.pin_query = "pins-v4:" + std::string(pin_list) + ":" + q.fingerprint;
  req.limit = q.limit;
  if (cursor) {
    auto c = pages::pin_cursor_decode(*cursor, req.pin_query);
    if (!c) return std::unexpected(c.error());
    req.cursor = *c;
  }
  // An unfiltered history is paged from the keys and needs neither the filter nor the cache.
  // Favourites and filtered histories go through the cached slice.
  auto slice = pin_list == "history" && pages::history_unfiltered(q)
                   ? pages::history_from_keys(state, k.kind, q, req.pin_query, req.cursor)
                   : pages::pinned_first_slice(state, cache, req);
  if (!slice) return std::unexpected(slice.error());
  pages::RecordPage page;
  page.next_cursor = std::move(slice->next_cursor);
  page.total = slice->total;
  for (const auto& [id, display] : slice->rows) {
    auto item = k.build(id, q, false);
    if (!item) return std::unexpected(item.error());
    // A record deleted since the slice was taken is skipped, so a page may hold fewer items than
    // the slice while the total and cursor stay those of the slice.
    if (!*item) continue;
    page.items.push_back(std::move(**item));
    page.display_indices[id] = display;
  }
  return page;
}

StorageResult<pages::RecordPage> keyset_page(StorageState& state, const pages::ActiveQuery& q, const KindLists& k) {
  auto count = k.sql(q, pages::ListForm::kCount);
  if (!count) return std::unexpected(count.error());
  auto rows_sql = k.sql(q, pages::ListForm::kPage);
  if (!rows_sql) return std::unexpected(rows_sql.error());
  // Count and rows are read in one transaction, so the total belongs to the same state of the
  // store as the rows.
  auto fetched = storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<pages::CountedRows> {
    auto keyed = records::active_rows_from_keys(state, conn, k.kind, q);
    if (!keyed) return std::unexpected(keyed.error());
    // An empty result means that this query cannot be answered from the keys, and the two prepared
    // statements are run instead.
    if (!*keyed) return pages::active_count_rows(conn, *count, *rows_sql, k.count_label);
    pages::CountedRows out;
    out.total = (*keyed)->total;
    for (auto& r : (*keyed)->rows) out.rows.push_back({std::move(r.id), r.time, r.pk});
    return out;
  });
  if (!fetched) return std::unexpected(fetched.error());
  pages::RecordPage page;
  page.total = fetched->total;
  // Cutting to the page size happens before the items are built, and the cursor comes from the
  // listed rows. Items dropped by the recheck below therefore do not shift where the next page
  // starts.
  auto next = pages::record_page_truncate_with_cursor(fetched->rows, q);
  if (!next) return std::unexpected(next.error());
  page.next_cursor = std::move(*next);
  for (const pages::PageRow& r : fetched->rows) {
    // The recheck is on because the transaction has ended by now and the record may have left the
    // list.
    auto item = k.build(r.id, q, true);
    if (!item) return std::unexpected(item.error());
    if (*item) page.items.push_back(std::move(**item));
  }
  return page;
}

// The build function keeps a reference to state, so the returned object must not outlive it.
KindLists paste_lists(StorageState& state) {
  return KindLists{
      RecordKind::kPaste, &pages::record_page_sql_paste, "paste active filtered count",
      [&state](const std::string& id, const pages::ActiveQuery& q, bool recheck) -> StorageResult<std::optional<Json>> {
        auto row = storage::storage_get_paste_item(state, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Json>();
        if (recheck) {
          // The item may have changed since the page query: list only what still belongs.
          const bool favorite = favorite_at((*row)->unknown_json).has_value();
          if (q.list_name == "paste" && (*row)->archived_month) return std::optional<Json>();
          if (q.list_name == "paste_favorite" && !favorite) return std::optional<Json>();
          // A list name unknown here yields no item. For example, an archived record that is no
          // favourite is kept under paste_all and dropped under paste.
          if (q.list_name != "paste" && q.list_name != "paste_all" && q.list_name != "paste_favorite")
            return std::optional<Json>();
          if (q.only_favorites && !favorite) return std::optional<Json>();
        }
        auto dto = paste_snippet_dto_build(state, **row);
        if (!dto) return std::unexpected(dto.error());
        return std::optional<Json>(std::move(*dto));
      }};
}

KindLists path_ref_lists(StorageState& state) {
  return KindLists{
      RecordKind::kPathRef, &pages::record_page_sql_path_ref, "path_ref active filtered count",
      [&state](const std::string& id, const pages::ActiveQuery& q, bool recheck) -> StorageResult<std::optional<Json>> {
        auto row = storage::storage_get_path_reference(state, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Json>();
        if (recheck) {
          const bool favorite = favorite_at((*row)->unknown_json).has_value();
          // No test is needed for path_ref_all, which accepts archived and current records alike.
          if (q.list_name == "path_ref" && (*row)->archived_month) return std::optional<Json>();
          if (q.list_name == "path_favorite" && !favorite) return std::optional<Json>();
          if (q.only_favorites && !favorite) return std::optional<Json>();
        }
        auto dto = path_ref_dto_build(state, **row);
        if (!dto) return std::unexpected(dto.error());
        return std::optional<Json>(std::move(*dto));
      }};
}

}  // namespace

BodyResult query_paste_snippets_body(StorageState& state, storage::RecordPageCache& cache, const ListRequest& request) {
  const std::string list = request.include_archived ? "paste_all" : "paste";
  // With pinned first the cursor is withheld from this preparation, because it has another form
  // and pinned_page decodes it itself.
  auto q = pages::active_page_prepare(list, request.search, request.tag_ids, request.only_favorites,
                                      request.groups_only, request.pinned_first ? std::nullopt : request.cursor,
                                      request.limit);
  if (!q) return fail_text(q.error());
  const KindLists k = paste_lists(state);
  auto page = request.pinned_first ? pinned_page(state, cache, *q, request.cursor, k, "history", "p.modified_at_ms")
                                   : keyset_page(state, *q, k);
  if (!page) return fail_text(page.error());
  // Uses the search held by the prepared query, not the raw request, so excerpts look for the same
  // text the list was filtered by.
  if (q->search)
    if (auto r = attach_excerpts(state, *page, RecordKind::kPaste, *q->search, true); !r) return fail_text(r.error());
  return pages::record_page_to_json(*page);
}

BodyResult query_favorite_paste_snippets_body(StorageState& state, storage::RecordPageCache& cache,
                                              const ListRequest& request) {
  // The list name already carries the favourite condition, so both filter flags are passed as
  // false.
  auto q = pages::active_page_prepare("paste_favorite", request.search, request.tag_ids, false, false,
                                      request.pinned_first ? std::nullopt : request.cursor, request.limit);
  if (!q) return fail_text(q.error());
  const KindLists k = paste_lists(state);
  // Favourites are ordered by the time stored under favoriteAtMs, the same key favorite_at reads,
  // and the cast makes that order numeric.
  auto page = request.pinned_first ? pinned_page(state, cache, *q, request.cursor, k, "favorites",
                                                 "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)")
                                   : keyset_page(state, *q, k);
  if (!page) return fail_text(page.error());
  if (q->search)
    if (auto r = attach_excerpts(state, *page, RecordKind::kPaste, *q->search, true); !r) return fail_text(r.error());
  return pages::record_page_to_json(*page);
}

BodyResult query_path_references_body(StorageState& state, storage::RecordPageCache& cache, const ListRequest& request,
                                      bool favorites) {
  // The favourites list takes precedence over include_archived. The two filter flags below are
  // masked in the same way, so they have no effect there.
  const std::string list = favorites ? "path_favorite" : request.include_archived ? "path_ref_all" : "path_ref";
  auto q = pages::active_page_prepare(list, request.search, request.tag_ids, !favorites && request.only_favorites,
                                      !favorites && request.groups_only,
                                      request.pinned_first ? std::nullopt : request.cursor, request.limit);
  if (!q) return fail_text(q.error());
  const KindLists k = path_ref_lists(state);
  auto page = !request.pinned_first ? keyset_page(state, *q, k)
              : favorites ? pinned_page(state, cache, *q, request.cursor, k, "favorites",
                                        "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)")
                          : pinned_page(state, cache, *q, request.cursor, k, "history", "p.created_at_ms");
  if (!page) return fail_text(page.error());
  // The content pass is switched off: path reference DTOs have no preview, so only notes are
  // excerpted.
  if (q->search)
    if (auto r = attach_excerpts(state, *page, RecordKind::kPathRef, *q->search, false); !r) return fail_text(r.error());
  return pages::record_page_to_json(*page);
}

}  // namespace tessmark::paste_snippets
