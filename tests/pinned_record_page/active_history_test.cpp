// query_active_history, query_ocr_archive and get_history_record through tessmark-ipc: the
// fast and filtered routes, pinned-first pages, the ActiveCursor's checks, and the history forms.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Keeps the page's order, so comparing the result with a list checks the sorting as well as the
// members.
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"]);
  return out;
}

// Every page of one query, following nextCursor; the totals each page reported.
std::vector<std::string> all_pages(IpcSession& ipc, Json args, std::vector<std::uint64_t>* totals = nullptr) {
  std::vector<std::string> out;
  // Fifty pages at most, so a cursor that never ends shows up as a wrong list instead of a test
  // that hangs.
  for (int guard = 0; guard < 50; ++guard) {
    Json reply = ipc.call("query_active_history", args);
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    const Json page = reply["ok"];
    for (auto& id : ids(page)) out.push_back(id);
    if (totals) totals->push_back(page["total"]);
    if (!page["nextCursor"].is_string()) break;
    // Only the cursor changes from page to page. The filters are sent again each time, because a
    // cursor is refused with any others.
    args["cursor"] = page["nextCursor"];
  }
  return out;
}

// Five live records with rising times, so newest first reads e, d, c, b, a. The other two would
// betray a missing filter: "old" is archived, and "gone" is deleted but the newest, so it would
// head the list if it leaked in. Only e is a favourite.
void seed_history(SeedStore& s) {
  s.ocr("a", 1000, "alpha screenshot");
  s.ocr("b", 2000, "bravo screenshot");
  s.ocr("c", 3000, "charlie text");
  s.ocr("d", 4000, "delta text");
  s.ocr("e", 5000, "echo screenshot", "", R"({"favoriteAtMs":77})");
  s.ocr("old", 500, "archived screenshot", "2024-01");
  s.ocr("gone", 6000, "deleted screenshot");
  s.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='gone'");
}

// Covers the unfiltered list, its searches and the bounds of its limit. Records are seeded before
// the session starts, and the note for c is added while it runs, so the search must see writes
// made from outside.
TEST(ActiveHistory, FastRoutePagesTheLiveListByKeyset) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  IpcSession ipc(home.path());
  std::vector<std::uint64_t> totals;
  EXPECT_EQ(all_pages(ipc, {{"limit", 2}}, &totals), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  // Five records in pages of two make three pages (2, 2, 1), and each reports the full count, not
  // what is left after its cursor.
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{5, 5, 5}));
  // Searches: two characters by substring, three through the trigram index; notes match too.
  seed.note("ocr", "c", "remember the screenshot");
  // The search is trimmed first: "delta text" contains "ta" but not " ta " with both spaces.
  EXPECT_EQ(all_pages(ipc, {{"search", " ta "}}), (std::vector<std::string>{"d"}));
  // c holds "charlie text" and matches only through its note, yet it takes its place by time
  // between e and b.
  Json found = ipc.call("query_active_history", {{"search", "screenshot"}})["ok"];
  EXPECT_EQ(ids(found), (std::vector<std::string>{"e", "c", "b", "a"}));
  EXPECT_EQ(found["total"], 4);
  EXPECT_EQ(found["items"][1]["searchNoteExcerpt"], "remember the screenshot");
  // e matches in its own text, so it carries no note excerpt; the member is left out, not null.
  EXPECT_FALSE(found["items"][0].contains("searchNoteExcerpt"));
  // Quotes are plain characters to search for and not query syntax, so the answer is an empty page
  // and not an error.
  EXPECT_EQ(ids(ipc.call("query_active_history", {{"search", "\"quoted\" text"}})["ok"]), std::vector<std::string>{});
  // A limit of 0 is 1, over 200 is 200.
  EXPECT_EQ(ipc.call("query_active_history", {{"limit", 0}})["ok"]["items"].size(), 1u);
  EXPECT_EQ(ipc.call("query_active_history", {{"limit", 1000}})["ok"]["items"].size(), 5u);
}

TEST(ActiveHistory, FilteredRoutesAndTheirCursors) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  seed.tag("work", "ocr_record_tags", "ocr_records", "record_pk", "b");
  seed.group("g", "G", std::nullopt, {{"ocr", "c"}, {"ocr", "d"}});
  IpcSession ipc(home.path());
  std::vector<std::uint64_t> totals;
  // Six records at four a page also take the cursor across the filtered route; "old" comes last
  // because its time, 500, is the lowest.
  EXPECT_EQ(all_pages(ipc, {{"includeArchived", true}, {"limit", 4}}, &totals),
            (std::vector<std::string>{"e", "d", "c", "b", "a", "old"}));
  EXPECT_EQ(totals.front(), 6u);
  EXPECT_EQ(all_pages(ipc, {{"onlyFavorites", true}}), (std::vector<std::string>{"e"}));
  // The group was seeded with c before d, so d first shows that the list goes by time and not by
  // membership order.
  EXPECT_EQ(all_pages(ipc, {{"groupsOnly", true}, {"limit", 1}}), (std::vector<std::string>{"d", "c"}));
  // Tag ids are trimmed, and naming the same tag twice does not list b twice.
  EXPECT_EQ(all_pages(ipc, {{"tagIds", {" work", "work"}}}), (std::vector<std::string>{"b"}));

  // A cursor continues only its own list and filters.
  const Json first = ipc.call("query_active_history", {{"limit", 1}})["ok"];
  // This cursor stands just after e, the newest record, in the plain list without filters.
  const std::string cursor = first["nextCursor"];
  struct Case {
    const char* what;
    Json args;
    std::string err;
  };
  const std::string mismatch = "数据格式错误：active cursor 与当前查询不匹配";
  auto encode = [](const std::string& json) { return base64url_encode(json); };
  // The messages show the order of the checks. The "extra member" and "four values" cursors carry
  // a hash that fits no query, yet they fail as bad content, so the shape is checked before the
  // match. The 33 tags are one id repeated, so they are counted before equal ids could be merged.
  // The 1025 characters are all in the alphabet, which leaves the length as the reason for
  // refusal.
  const Case cases[] = {
      {"other list", {{"includeArchived", true}, {"cursor", cursor}}, mismatch},
      {"other search", {{"search", "text"}, {"cursor", cursor}}, mismatch},
      {"other flag", {{"onlyFavorites", true}, {"cursor", cursor}}, mismatch},
      {"padding", {{"cursor", cursor + "="}}, "数据格式错误：无效的 active cursor 编码"},
      {"standard alphabet", {{"cursor", "ab+/"}}, "数据格式错误：无效的 active cursor 编码"},
      {"too long", {{"cursor", std::string(1025, 'A')}}, "数据格式错误：active cursor 超过长度限制"},
      {"extra member",
       {{"cursor", encode(R"({"version":1,"kind":"ocr","querySha256":"x","sortValue":1,"primaryKey":1,"x":1})")}},
       "数据格式错误：无效的 active cursor 内容"},
      {"four values", {{"cursor", encode(R"([1,"ocr","x",1])")}}, "数据格式错误：无效的 active cursor 内容"},
      {"version 2", {{"cursor", encode(R"([2,"ocr","x",1,1])")}}, mismatch},
      {"pin cursor wanted", {{"pinnedFirst", true}, {"cursor", cursor}}, "数据格式错误：无效的置顶分页游标"},
      {"33 tags", {{"tagIds", std::vector<std::string>(33, "a")}}, "数据格式错误：标签筛选一次最多包含 32 个标签"},
      {"blank tag", {{"tagIds", {" "}}}, "数据格式错误：标签筛选不能包含空 id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipc.call("query_active_history", c.args)["err"], c.err);
  }
  // The array form of the same cursor is accepted.
  const Json decoded = Json::parse(*base64url_decode(cursor));
  // The array has no member names, so the position gives the meaning: version, kind, query hash,
  // sort value, primary key.
  const std::string array_form = encode(Json::array({decoded["version"], decoded["kind"], decoded["querySha256"],
                                                     decoded["sortValue"], decoded["primaryKey"]})
                                            .dump());
  // With the limit still 1, the record after e is d, the same as the object form would continue
  // with.
  EXPECT_EQ(ids(ipc.call("query_active_history", {{"limit", 1}, {"cursor", array_form}})["ok"]),
            (std::vector<std::string>{"d"}));
}

// Pins come first and the rest follow by time, with one cursor running through both parts. The
// second half changes the store between calls to show that pages are worked out from the current
// records.
TEST(ActiveHistory, PinnedFirstPagesWithDisplayIndicesAndVersionSummaries) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  seed.pin("history_pins", "ocr_records", "record_pk", "b", 2);
  seed.pin("history_pins", "ocr_records", "record_pk", "old", 1);  // archived but pinned: listed
  // Two versions for b, so the summary must count both and choose the one with the higher ordinal
  // as the latest.
  seed.exec("INSERT INTO ocr_versions(record_pk,id,ordinal,result,timestamp_ms) SELECT record_pk,'v1',0,'one',1 FROM "
            "ocr_records WHERE id='b'");
  seed.exec("INSERT INTO ocr_versions(record_pk,id,ordinal,result,timestamp_ms) SELECT record_pk,'v2',1,'two',2 FROM "
            "ocr_records WHERE id='b'");
  IpcSession ipc(home.path());
  Json first = ipc.call("query_active_history", {{"pinnedFirst", true}, {"limit", 3}, {"includeVersions", false}})["ok"];
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b", "old", "e"}));
  // The five live records and "old", which only its pin brings in.
  EXPECT_EQ(first["total"], 6);
  // Pins and other records are numbered apart, each counting down to 1. The two pins are 2 and 1;
  // e leads the four others (e, d, c, a), so it is 4.
  EXPECT_EQ(first["displayIndices"], Json::parse(R"({"b":2,"e":4,"old":1})"));
  EXPECT_EQ(first["items"][0]["versionCount"], 2);
  EXPECT_EQ(first["items"][0]["latestVersionId"], "v2");
  // With includeVersions false the list is empty but present, while the count and latest id above
  // are still filled in.
  EXPECT_EQ(first["items"][0]["versions"], Json::array());
  Json rest = ipc.call("query_active_history", {{"pinnedFirst", true}, {"limit", 3}, {"cursor", first["nextCursor"]},
                                                {"includeVersions", false}})["ok"];
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"d", "c", "a"}));
  EXPECT_TRUE(rest["nextCursor"].is_null());
  // A pinned record deleted behind the application's back leaves its page and its display
  // index at once; the next record moves up.
  seed.exec("UPDATE ocr_records SET deleted_at_ms=2 WHERE id='b'");
  Json after = ipc.call("query_active_history", {{"pinnedFirst", true}, {"limit", 3}})["ok"];
  EXPECT_EQ(ids(after), (std::vector<std::string>{"old", "e", "d"}));
  EXPECT_FALSE(after["displayIndices"].contains("b"));
  // Five records remain (old, e, d, c, a), so a page of three still has a successor.
  EXPECT_TRUE(after["nextCursor"].is_string());
  // The reverse of the "pin cursor wanted" case: a pinned-first cursor decodes, but its content
  // does not suit the plain list.
  EXPECT_EQ(ipc.call("query_active_history", {{"cursor", first["nextCursor"]}})["err"],
            "数据格式错误：无效的 active cursor 内容");
}

TEST(ActiveHistory, OcrArchiveByMonthAndSingleRecords) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("m1", 100, "may one", "2024-05");
  seed.ocr("m2", 200, "may two", "2024-05");
  seed.ocr("j1", 300, "june one", "2024-06");
  seed.ocr("live", 400, "live one");
  seed.pin("ocr_archive_pins", "ocr_records", "record_pk", "m1", 0);
  seed.note("ocr", "m2", "a may note");
  IpcSession ipc(home.path());
  // m1 is pinned, but without pinnedFirst the order is by time alone, so m2 leads. The total
  // counts the whole month, not the page.
  Json may = ipc.call("query_ocr_archive", {{"month", "2024-05"}, {"limit", 1}})["ok"];
  EXPECT_EQ(ids(may), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(may["total"], 2);
  EXPECT_EQ(may["items"][0]["archiveMonth"], "2024-05");
  // No limit is sent here although the first page had 1: a cursor is tied to the filters and not
  // to the page size.
  EXPECT_EQ(ids(ipc.call("query_ocr_archive", {{"month", "2024-05"}, {"cursor", may["nextCursor"]}})["ok"]),
            (std::vector<std::string>{"m1"}));
  Json pinned = ipc.call("query_ocr_archive", {{"pinnedFirst", true}})["ok"];
  // Without a month all archived months are listed together: the pin m1, then j1 (300) and m2
  // (200). The unarchived record stays out.
  EXPECT_EQ(ids(pinned), (std::vector<std::string>{"m1", "j1", "m2"}));
  Json noted = ipc.call("query_ocr_archive", {{"search", "note"}})["ok"];
  EXPECT_EQ(ids(noted), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(noted["items"][0]["searchNoteExcerpt"], "a may note");
  // The month needs two digits, and the message repeats the text it was given.
  EXPECT_EQ(ipc.call("query_ocr_archive", {{"month", "2024-5"}})["err"], "数据格式错误：无效的归档月份：2024-5");

  Json record = ipc.call("get_history_record", {{"recordId", "live"}})["ok"];
  EXPECT_EQ(record["id"], "live");
  EXPECT_EQ(record["result"], "live one");
  // An unknown id is a successful call with a null record, not an error, and the empty id below is
  // treated alike.
  EXPECT_TRUE(ipc.call("get_history_record", {{"recordId", "nope"}})["ok"].is_null());
  EXPECT_TRUE(ipc.call("get_history_record", {{"recordId", ""}})["ok"].is_null());
}

}  // namespace
}  // namespace tessmark
