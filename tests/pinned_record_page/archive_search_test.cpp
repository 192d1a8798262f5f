// The archive pages' searches (with and without start and end times, plain and pinned first)
// and the image list's searches with the archive, read from the matches' keys, answer as the full statements do
// through every kind of write, on a store where some searches have more matches than are read
// one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage_sql.h"
#include "pinned_record_page/archive_reference.h"
#include "testing/ipc_session.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// Writes of every kind that moves a record into or out of an archive search or changes its order.
const std::pair<const char*, const char*> kWrites[] = {
    {"archive and restore",
     "UPDATE ocr_records SET archived_month = '2024-01' WHERE record_pk BETWEEN 5000 AND 5060;"
     "UPDATE paste_items SET archived_month = NULL WHERE item_pk IN (16, 26, 36, 106, 1007);"
     "UPDATE path_references SET archived_month = '2024-02' WHERE path_ref_pk IN (4009, 4019, 6009)"},
    {"text edits", "UPDATE ocr_records SET result = result || ' xylophone ab' WHERE record_pk IN (1, 2, 3, 3000, 5001);"
                   "UPDATE paste_items SET text_content = 'plain words' WHERE item_pk % 80 = 26;"
                   "UPDATE paste_items SET filename = 'Invoice.txt' WHERE item_pk = 1008;"
                   "UPDATE path_references SET original_path = '/srv/plain' WHERE path_ref_pk % 70 = 9"},
    {"deletes", "UPDATE ocr_records SET deleted_at_ms = 1 WHERE record_pk % 97 = 2 AND archived_month IS NOT NULL;"
                "UPDATE ocr_records SET deleted_at_ms = NULL WHERE record_pk = 150;"
                "DELETE FROM paste_items WHERE item_pk % 89 = 6; DELETE FROM path_references WHERE path_ref_pk % 83 = 9"},
    {"notes", "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES "
              "('paste', 'p16', 'quokka invoice', 1, 1), ('paste', 'p1006', 'an AB note', 1, 1), "
              "('path_ref', 'f19', 'quokka', 1, 1), ('ocr', 'o2', 'xylophone', 1, 1);"
              "DELETE FROM record_notes WHERE record_id IN ('o4', 'o504')"},
    {"tags", "INSERT OR IGNORE INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, 3 FROM ocr_records "
             "WHERE record_pk % 13 = 0 AND archived_month IS NOT NULL;"
             "DELETE FROM paste_item_tags WHERE tag_pk = 9"},
    {"prompt names", "UPDATE ocr_records SET prompt_name = 'Prompt ' || record_pk WHERE record_pk % 31 = 1;"
                     "UPDATE ocr_records SET prompt_name = 'AB' WHERE record_pk = 1000"},
    {"renames", "UPDATE ocr_records SET id = 'ab-' || id WHERE record_pk IN (100, 200, 1000, 4001);"
                "UPDATE paste_items SET id = 'P12-x' WHERE item_pk = 17"},
    {"order changes", "UPDATE ocr_records SET sort_key = 1 WHERE record_pk IN (1000, 1001, 1002);"
                      // Ties on the archive's newest entries: the key decides.
                      "UPDATE ocr_records SET sort_key = (SELECT sort_key FROM ocr_records WHERE record_pk = 4000) "
                      "WHERE record_pk IN (3990, 3991, 3992);"
                      "UPDATE paste_items SET modified_at_ms = (SELECT modified_at_ms FROM paste_items WHERE item_pk = "
                      "3998) WHERE item_pk IN (3986, 3987);"
                      "UPDATE paste_items SET modified_at_ms = 1800000000000 WHERE item_pk = 1006;"
                      "UPDATE path_references SET created_at_ms = 5 WHERE path_ref_pk = 19;"
                      // An image's time bound apart from its order.
                      "UPDATE ocr_records SET timestamp_ms = timestamp_ms + 4000 * 3153600 WHERE record_pk % 7 = 3"},
    {"inserts",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, archived_month, sort_key, unknown_json, "
     "created_at_ms, updated_at_ms) VALUES (20001, 'new-o', 1, 'common invoice ab', '2024-01', 1700000000500, '{}', 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month) "
     "VALUES (20002, 'new-p', 'text', 'common invoice', 2, 'ab.txt', 1700000000600, '2024-01');"
     "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms, archived_month) "
     "VALUES (20003, 'new-f', '/home/u/docs/common', 'doc1.pdf', 1, 1700000000700, '2024-01')"},
};

// What a page is compared by: its ids in order, the count of the whole query, and whether another
// page follows.
struct Answer {
  std::vector<std::string> ids;
  std::int64_t total = 0;
  bool more = false;
};

// Runs a query's count and page statements (from sql_of) and cuts the page at its limit. The
// count statement takes no cursor: a later page of the same query passes the first page's count.
// The statements stay prepared: the same texts come back for every term and write.
template <typename SqlOf>
Answer counted_page(storage::Connection& conn, std::uint64_t limit, SqlOf sql_of, std::optional<std::int64_t> total) {
  Answer out;
  if (total) out.total = *total;
  for (auto form : {records::ListForm::kCount, records::ListForm::kPage}) {
    // A total handed in replaces the count statement, so a later page runs only the page
    // statement.
    if (form == records::ListForm::kCount && total) continue;
    auto sql = sql_of(form).value();
    auto stmt = conn.prepare_cached(sql.sql).value();
    // Bound afresh for each form, as the count and page statements may take different values.
    EXPECT_TRUE(storage::bind_sql_values(stmt, sql.values).has_value());
    while (stmt.step().value()) {
      // Both forms answer in their first column: the count as a number, the page as one record id
      // per row.
      if (form == records::ListForm::kCount) out.total = stmt.row().get_i64(0).value();
      else out.ids.push_back(stmt.row().get_text(0).value());
    }
  }
  // A row beyond the limit is the sign of a further page: with a limit of 37, a 38th id sets more
  // and is then cut off. Exactly 37 ids mean that this page is the last.
  out.more = out.ids.size() > limit;
  if (out.more) out.ids.resize(limit);
  return out;
}

// The page and count of an archive query as its own statements give them.
Answer by_statements(storage::Connection& conn, std::string_view kind, const Json& args,
                     std::optional<std::int64_t> total) {
  // An absent key and a null both mean that the filter is not set.
  const auto text = [&](const char* key) {
    return args.contains(key) && !args[key].is_null() ? std::optional<std::string>(args[key].get<std::string>())
                                                       : std::nullopt;
  };
  const auto time = [&](const char* key) {
    return args.contains(key) ? std::optional<std::int64_t>(args[key].get<std::int64_t>()) : std::nullopt;
  };
  std::optional<std::vector<std::string>> tags;
  if (args.contains("tagIds")) tags = args["tagIds"].get<std::vector<std::string>>();
  // Takes the same arguments as the IPC call, including the cursor that call returned, so both
  // sides continue from the same place.
  auto q = pinned_record_page::archive_cursor_decode(kind, text("month"), time("startTimestamp"), time("endTimestamp"),
                                                     text("search"), tags, text("cursor"),
                                                     args["limit"].get<std::uint32_t>());
  EXPECT_TRUE(q.has_value());
  // A fatal assertion cannot be used in a function that returns a value, so a failed decode is
  // recorded above and an empty answer returned, without touching q.
  if (!q) return {};
  // The limit comes from the decoded query, so the cut agrees with the limit its statements were
  // built from.
  return counted_page(conn, q->limit, [&](records::ListForm form) { return records::archive_page_sql(*q, form); },
                      total);
}

// The same for the image list with the archive.
Answer image_list_by_statements(storage::Connection& conn, const Json& args, std::optional<std::int64_t> total) {
  std::optional<std::vector<std::string>> tags;
  if (args.contains("tagIds")) tags = args["tagIds"].get<std::vector<std::string>>();
  std::optional<std::string> cursor;
  if (args.contains("cursor")) cursor = args["cursor"].get<std::string>();
  // "ocr_all" is the counterpart of query_active_history with includeArchived. Unlike the archive
  // helper, this one needs "search" in args.
  auto q = pinned_record_page::active_page_prepare("ocr_all", args["search"].get<std::string>(), tags, false, false,
                                                   cursor, args["limit"].get<std::uint32_t>());
  EXPECT_TRUE(q.has_value());
  if (!q) return {};
  return counted_page(conn, q->limit, [&](records::ListForm form) { return records::record_page_sql_ocr(*q, form); },
                      total);
}

// Each question is put to tessmark-ipc and, through a second connection, to the full statements,
// and the two answers must be equal. This is done once on the seeded store and again after each
// batch in kWrites, so keys that miss a change show up in the round of the write that caused it.
TEST(ArchiveSearch, PagesFromTheKeysAnswerAsTheStatementsThroughEveryKindOfWrite) {
  testing::TempDir home;
  // Past 2,048 archived images match "common": that page walks the time index.
  testing::seed_record_mix_store(home, 10000);
  testing::IpcSession ipc(home.path());
  // Read-only, so the reference side cannot change the store it is checking.
  auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadOnly).value();
  // The terms mix lengths and letter case: "ab", "do" and "会议" have two characters and are too
  // short for a trigram, "Invoice" and "AB" differ in case from other terms, and "rompt" lies
  // inside the "Prompt" names that a later write sets.
  const std::tuple<const char*, const char*, std::vector<const char*>> kinds[] = {
      {"query_ocr_archive", "ocr",
       {"common", "Invoice", "xylophone", "ab", "o1", "quokka", "会议", "window 1", "rompt", "AB"}},
      {"query_paste_archive", "paste", {"common", "invoice", "xylophone", "ab", "p12", "paste1", "e1", "quokka"}},
      {"query_path_ref_archive", "path_ref", {"common", "docs/win", "quokka", "f19", "do", "F1", "c1", "1 "}},
  };
  // Times within the seeded year (each one record's own time: the bounds include it), alone and
  // together, and a start after all but a record written at it.
  const std::int64_t step = 3153600, third = 1700000000000 + 3000 * step, half = 1700000000000 + 5000 * step,
                     late = 1700000000000 + 7000 * step;
  // The step of 3,153,600 ms times 10,000 is 365 days, so third, half and late lie 3,000, 5,000
  // and 7,000 steps into the year. The last bound, 1800000000000, is past them all and equals the
  // time that "order changes" gives to paste item 1006.
  const Json times[] = {Json::object(),
                        {{"startTimestamp", half}},
                        {{"endTimestamp", third}},
                        {{"startTimestamp", third}, {"endTimestamp", late}},
                        {{"startTimestamp", 1800000000000}}};
  const Json filters[] = {Json::object(), {{"month", "2024-01"}}, {{"tagIds", {"tag3", "tag9"}}}};
  // The tag filter only where the tags were seeded or written.
  const auto compare = [&](const std::string& when, bool tags) {
    // Rows seen without and with time bounds. They are checked at the end of the loops, so that a
    // round of empty answers, equal on both sides, cannot pass.
    int listed = 0, timed = 0;
    for (const auto& [command, kind, terms] : kinds)
      for (const char* term : terms)
        for (const Json& filter : filters)
          for (const Json& bounds : times) {
            if (!tags && filter.contains("tagIds")) continue;
            // Every bound with the plain filter; the filters with one range.
            if (!bounds.empty() && !filter.empty() && !bounds.contains("endTimestamp")) continue;
            // For each term the empty filter has run with all five bounds; the month and tag
            // filters with three: none, an end alone, and a start with an end. The trace names the
            // combination, as the checks below are shared by all of them.
            SCOPED_TRACE(when + " " + command + " '" + term + "' " + filter.dump() + " " + bounds.dump());
            Json args = filter;
            for (auto& [k, v] : bounds.items()) args[k] = v;
            args["search"] = term;
            // Small enough that common terms fill two pages, so the cursor is used as well.
            args["limit"] = 37;
            std::optional<std::int64_t> total;
            for (int page = 0; page < 2; ++page) {
              const Json a = ipc.call(command, args);
              // A fatal failure here leaves only this lambda. The rest of the round is skipped,
              // but the loop over the writes goes on with the next one.
              ASSERT_TRUE(a.contains("ok")) << a.dump();
              const Answer b = by_statements(reader, kind, args, total);
              // The second page is checked against the first page's count, so the total must not
              // shrink as the cursor advances.
              total = b.total;
              std::vector<std::string> ids;
              for (const Json& item : a["ok"]["items"]) ids.push_back(item["id"].get<std::string>());
              EXPECT_EQ(ids, b.ids) << "page " << page;
              EXPECT_EQ(a["ok"]["total"].get<std::int64_t>(), b.total) << "page " << page;
              (bounds.empty() ? listed : timed) += static_cast<int>(ids.size());
              // A cursor must be given exactly when the statements found a further row. The check
              // is fatal because the next page depends on it.
              ASSERT_EQ(!a["ok"]["nextCursor"].is_null(), b.more);
              if (!b.more) break;
              // The cursor from the IPC reply goes to both sides for the second page, so the
              // statements must accept it too.
              args["cursor"] = a["ok"]["nextCursor"];
            }
          }
    // Each round must list over a thousand rows in both groups, which keeps the comparison from
    // becoming hollow if seeds or terms change.
    EXPECT_GT(listed, 1000) << when;
    EXPECT_GT(timed, 1000) << when;
    // The archive pages pinned first: two pages of the order, their numbers and the count.
    for (const auto& [command, kind, terms] : kinds)
      for (const char* term : terms)
        for (const Json& filter : {Json::object(), Json{{"month", "2024-01"}}, Json{{"tagIds", {"tag3", "tag9"}}},
                                   Json{{"startTimestamp", third}, {"endTimestamp", late}}}) {
          if (!tags && filter.contains("tagIds")) continue;
          SCOPED_TRACE(when + " pinned first " + command + " '" + term + "' " + filter.dump());
          Json args = filter;
          args["search"] = term;
          args["limit"] = 37;
          args["pinnedFirst"] = true;
          // The full order is read once, before any cursor is in args, and both pages are compared
          // with slices of it.
          const auto order = testing::archive_pinned_by_statement(reader, kind, args);
          for (std::size_t page = 0; page < 2; ++page) {
            const Json a = ipc.call(command, args);
            ASSERT_TRUE(a.contains("ok")) << a.dump();
            // In a pinned-first list the total is the length of that order, the same on either
            // page.
            EXPECT_EQ(a["ok"]["total"].get<std::size_t>(), order.size());
            std::vector<std::pair<std::string, std::int64_t>> shown;
            for (const Json& item : a["ok"]["items"]) {
              const std::string id = item["id"].get<std::string>();
              // Each id is paired with its display number, so a right order with wrong numbers
              // still fails.
              shown.emplace_back(id, a["ok"]["displayIndices"][id].get<std::int64_t>());
            }
            // Both ends are clamped to the order's length. With 50 records the pages are 0 to 37
            // and 37 to 50; with 20, the first is 0 to 20, and no iterator passes the end.
            const std::size_t from = std::min(order.size(), page * 37), to = std::min(order.size(), from + 37);
            EXPECT_EQ(shown, decltype(shown)(order.begin() + from, order.begin() + to)) << "page " << page;
            if (a["ok"]["nextCursor"].is_null()) break;
            args["cursor"] = a["ok"]["nextCursor"];
          }
        }
    // The image list with the archive, searched (past 2,048 matches for "common").
    int images = 0;
    // The image terms from the first entry of kinds are used again, this time on the list that
    // mixes live and archived images.
    for (const char* term : std::get<2>(kinds[0]))
      for (const Json& filter : {Json::object(), Json{{"tagIds", {"tag3", "tag9"}}}}) {
        if (!tags && filter.contains("tagIds")) continue;
        SCOPED_TRACE(when + " image list with the archive '" + term + "' " + filter.dump());
        Json args = filter;
        args["search"] = term;
        // Differs from the 37 used above, so the image list is cut at other places than the
        // archive pages.
        args["limit"] = 41;
        args["includeArchived"] = true;
        std::optional<std::int64_t> total;
        for (int page = 0; page < 2; ++page) {
          const Json a = ipc.call("query_active_history", args);
          ASSERT_TRUE(a.contains("ok")) << a.dump();
          // The count is reused on the second page as for the archives, this time from the image
          // list's own statements.
          const Answer b = image_list_by_statements(reader, args, total);
          total = b.total;
          std::vector<std::string> ids;
          for (const Json& item : a["ok"]["items"]) ids.push_back(item["id"].get<std::string>());
          EXPECT_EQ(ids, b.ids) << "page " << page;
          EXPECT_EQ(a["ok"]["total"].get<std::int64_t>(), b.total) << "page " << page;
          images += static_cast<int>(ids.size());
          ASSERT_EQ(!a["ok"]["nextCursor"].is_null(), b.more);
          if (!b.more) break;
          args["cursor"] = a["ok"]["nextCursor"];
        }
      }
    // Lower than the bounds above, as this part covers one kind of record and no time ranges.
    EXPECT_GT(images, 300) << when;
  };
  // The seeded store is compared before any write, so a failure here does not come from a missed
  // update.
  compare("seeded", true);
  // The writes go through a connection of their own while the IPC session stays open, so the
  // session has to notice changes it did not make.
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  // SQLite sets foreign keys for each connection, so the writer turns them on for its deletes to
  // be checked against the rows that refer to them.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // The batches build on each other and are not undone. Image 1000, for example, gets the prompt
  // name "AB", then an id that starts with "ab-", then a sort key of 1, so changing the order of
  // kWrites changes what later rounds see.
  for (const auto& [name, sql] : kWrites) {
    auto done = conn.execute_batch(sql);
    // This one is in the test body, so a failed batch ends the whole test: later rounds would
    // compare a store that is not in the intended state.
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().display();
    // The tag filter is costly to repeat in every round, so it runs for the seeded store and after
    // the batch named "tags", which makes that name part of the logic.
    compare(name, std::string_view(name) == "tags");
  }
}

}  // namespace
}  // namespace tessmark
