// query_content_records and the lookups by reference, through tessmark-ipc.
#include <gtest/gtest.h>

#include <set>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/hash.h"
#include "support/text.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

using testing::ok;
// Returns the error as JSON text, so an error that is a string comes back with its quotes. That is
// why the expected messages below begin and end with an escaped quote. A reply without an error
// records a failure and gives an empty text, so the caller can go on.
std::string err(const Json& reply) {
  EXPECT_TRUE(reply.contains("err")) << reply.dump();
  return reply.contains("err") ? reply["err"].dump() : "";
}

// Reduces a page to the keys of its units in the order given, which lets the tests check order and
// content together.
std::vector<std::string> keys(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["key"]);
  return out;
}

// Nine records over the three kinds, one time apart, newest last.
void seed_mixed(SeedStore& s) {
  s.ocr("o1", 1000, "first screenshot text");
  s.paste("p1", 2000, "copied words");
  s.path("f1", 3000, "/home/u/doc1.txt");
  s.ocr("o2", 4000, "second screenshot");
  s.paste("p2", 5000, "more copied words");
  s.path("f2", 6000, "/home/u/doc2.txt");
  s.ocr("o3", 7000, "third one");
  s.paste("p3", 8000, "zebra crossing");
  s.path("f3", 9000, "/home/u/zebra.txt");
}

// Reads the first page, changes the store, then follows the cursors to the end. The first page
// ends at o3 with time 7000, so what remains has to be the surviving records older than that.
TEST(ContentRecords, PagesAllKindsWithoutRepeatOrSkipWhileRecordsChange) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  IpcSession ipc(home.path());
  Json first = ok(ipc.call("query_content_records", {{"query", {{"limit", 3}}}}));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"record:path_ref:f3", "record:paste:p3", "record:ocr:o3"}));
  EXPECT_EQ(first["total"], 9);
  EXPECT_EQ(first["recordCount"], 9);
  EXPECT_EQ(first["availableKinds"], Json({"ocr", "paste", "path_ref"}));
  // Without a cursor the loop below would not run at all, so its presence is required first.
  ASSERT_TRUE(first["nextCursor"].is_string());
  // Between pages: a newer record arrives and an already seen and an unseen record go away.
  seed.ocr("o9", 99000, "newest");
  seed.exec("DELETE FROM paste_items WHERE id='p3'");
  seed.exec("DELETE FROM ocr_records WHERE id='o2'");
  std::vector<std::string> rest;
  Json cursor = first["nextCursor"];
  // The last page carries no text as its cursor, which ends the loop.
  while (cursor.is_string()) {
    Json page = ok(ipc.call("query_content_records", {{"query", {{"limit", 3}, {"cursor", cursor}}}}));
    for (auto& k : keys(page)) rest.push_back(k);
    cursor = page["nextCursor"];
  }
  // The record at 99000 sorts before the place the cursor marks, so it does not turn up on a later
  // page. o2 at 4000 was deleted before its page was read and is simply absent. Removing p3, which
  // was already seen, neither repeats nor skips a neighbour: the pages go on with 6000, 5000,
  // 3000, 2000 and 1000.
  EXPECT_EQ(rest, (std::vector<std::string>{"record:path_ref:f2", "record:paste:p2", "record:path_ref:f1",
                                             "record:paste:p1", "record:ocr:o1"}));
}

TEST(ContentRecords, PinnedUnitsFirstAndGroupsAsOneUnit) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  // The group is seeded with o1 first and p2 second, the reverse of their times, so the checks on
  // the unit below can tell stored order from order by time.
  seed.group("g1", "Trip", std::nullopt, {{"ocr", "o1"}, {"paste", "p2"}});
  seed.pin("history_pins", "ocr_records", "record_pk", "o2", 1);
  seed.pin("path_reference_pins", "path_references", "path_ref_pk", "f1", 5);
  IpcSession ipc(home.path());
  Json page = ok(ipc.call("query_content_records", {{"query", {{"limit", 4}}}}));
  // Pins come before time: f1 and o2 lead although f3 at 9000 is newer than both. Between the two,
  // the pin seeded with 5 comes before the one seeded with 1. After them the list goes on by time
  // with f3 and p3.
  EXPECT_EQ(keys(page), (std::vector<std::string>{"record:path_ref:f1", "record:ocr:o2", "record:path_ref:f3",
                                                   "record:paste:p3"}));
  EXPECT_EQ(page["pinnedCount"], 2);
  EXPECT_EQ(page["total"], 8);  // the group's two records are one unit
  EXPECT_EQ(page["recordCount"], 9);
  EXPECT_TRUE(page["items"][0]["pinned"]);
  // A pinned unit names the members that carry the pin. For a single record that is the record
  // itself.
  EXPECT_EQ(page["items"][0]["pinnedMembers"], Json::parse(R"([{"kind":"path_ref","id":"f1"}])"));
  Json all = ok(ipc.call("query_content_records", {{"query", {{"groupsOnly", true}}}}));
  ASSERT_EQ(all["items"].size(), 1u);
  const Json& unit = all["items"][0];
  EXPECT_EQ(unit["key"], "g1");
  EXPECT_EQ(unit["groupId"], "g1");
  // Members are listed newest first, p2 at 5000 before o1 at 1000, whatever order the group stored
  // them in.
  EXPECT_EQ(unit["matchingMembers"], Json::parse(R"([{"kind":"paste","id":"p2"},{"kind":"ocr","id":"o1"}])"));
  // The newest matching member stands for the group on its card, and the record still names the
  // group it belongs to.
  EXPECT_EQ(unit["record"]["reference"], Json::parse(R"({"kind":"paste","id":"p2"})"));
  EXPECT_EQ(unit["record"]["groupId"], "g1");
  EXPECT_EQ(unit["record"]["record"]["fileStatus"], "missing");
}

TEST(ContentRecords, EachFilterOfTheQuery) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  // The two archived records must stay out of every case below that names no scope, because a
  // query without one reads the history only.
  seed.ocr("oa", 500, "archived shot", "2024-05");
  seed.paste("pa", 600, "archived paste", "2024-06", R"({"favoriteAtMs": 77})");
  seed.group("g2", "Pair", 100, {{"ocr", "o3"}, {"path_ref", "f3"}});
  seed.tag("work", "paste_item_tags", "paste_items", "item_pk", "p1");
  seed.tag("work", "ocr_record_tags", "ocr_records", "record_pk", "o1");
  // The favorite mark lives inside the unknown_json column as favoriteAtMs, so it is set here by
  // replacing that whole text.
  seed.exec(R"(UPDATE ocr_records SET unknown_json='{"favoriteAtMs": 5}' WHERE id='o2')");
  seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (2, 'image', 1)");
  seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, external_path) VALUES (2, 2, '/tmp/none.png')");
  // Gives o1 alone an image file, which the filter for ungrouped OCR records asks for. o2 has none
  // and o3 is in a group, so only o1 can pass.
  seed.exec("UPDATE ocr_records SET image_asset_file_pk=2 WHERE id='o1'");
  IpcSession ipc(home.path());
  struct Case {
    Json query;
    std::set<std::string> ids;
  };
  // Both time bounds are inclusive: 4000 to 6000 keeps o2 at 4000, p2 at 5000 and f2 at 6000.
  // onlyFavorites stays within the history and finds o2, while the favorites scope also reaches
  // the archived pa. A search of two letters works like a longer one, and "Pair" is found through
  // the group's name, since no member's text holds it.
  const Case cases[] = {
      {{{"kind", "paste"}}, {"p1", "p2", "p3"}},
      {{{"scope", "archive"}}, {"oa", "pa"}},
      {{{"scope", "archive"}, {"month", "2024-05"}}, {"oa"}},
      {{{"scope", "all"}, {"kind", "ocr"}}, {"o1", "o2", "o3", "oa"}},
      {{{"startTimestamp", 4000}, {"endTimestamp", 6000}}, {"o2", "p2", "f2"}},
      {{{"tagIds", {"work"}}}, {"o1", "p1"}},
      {{{"groupsOnly", true}}, {"f3"}},  // the unit's newest member stands for it
      {{{"ungroupedOnly", true}, {"kind", "ocr"}}, {"o1"}},  // OCR records also need an image
      {{{"onlyFavorites", true}}, {"o2"}},
      {{{"scope", "favorites"}}, {"o2", "pa"}},
      {{{"search", "zebra"}}, {"p3", "f3"}},
      {{{"search", "ze"}}, {"p3", "f3"}},
      {{{"search", "Pair"}}, {"f3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.dump());
    Json page = ok(ipc.call("query_content_records", {{"query", c.query}}));
    // The cases compare sets, so they check which records pass and not their order. A group counts
    // under the id of the member that stands for it.
    std::set<std::string> ids;
    for (const auto& item : page["items"]) ids.insert(item["record"]["reference"]["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids);
  }
  Json fav = ok(ipc.call("query_content_records", {{"query", {{"kind", "paste"}}}}));
  EXPECT_EQ(fav["favoriteCount"], 0);  // the favorite paste item is archived, outside the history list
  // The two archived records are one OCR record and one paste item, so this count is not narrowed
  // by the paste filter of the query. The favorite count is: the history does hold a favorite, o2,
  // but it is no paste item.
  EXPECT_EQ(fav["archivedCount"], 2);
}

// Texts are searched whole and case folded only for ASCII letters, as lower() folds them: a text
// with a NUL before the match, pattern characters taken as themselves, accents kept apart.
TEST(ContentRecords, SearchMatchesPastANulAndTakesPatternCharactersLiterally) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  // Written as SQL because char(0) puts a real NUL inside the stored text. The match "Zq" lies
  // after it, so a comparison that took the NUL for the end of the text would miss the record.
  seed.exec("INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) VALUES "
            "('onul', 10000, 'before' || char(0) || ' Zq after', 10000, 10000, 10000)");
  seed.paste("pnul", 11000, "plain");
  // The same check for a file name, where the paste item's own text does not contain the term.
  seed.exec("UPDATE paste_items SET filename = 'a' || char(0) || 'Kx.txt' WHERE id = 'pnul'");
  // Underscore and percent are wildcards in LIKE. This path is the one seeded text that holds
  // them, so a search that treated them as wildcards would return other records as well.
  seed.path("fpat", 12000, "/home/u/under_score%.txt");
  seed.ocr("ocafe", 13000, "CAFÉ au lait");
  IpcSession ipc(home.path());
  // "Ca" finds "CAFÉ" because both its letters are ASCII. "fÉ" finds it too, since only the f
  // needs folding. "fé" does not, because é and É stay different characters.
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"zq", {"onul"}},   {"kx", {"pnul"}},  {"Kx.t", {"pnul"}}, {"_", {"fpat"}}, {"%", {"fpat"}},
      {"e%", {"fpat"}},   {"r_", {"fpat"}},  {"fé", {}},         {"fÉ", {"ocafe"}}, {"Ca", {"ocafe"}},
  };
  for (const auto& [term, expected] : cases) {
    // Nothing here is archived, so both scopes must give the same records.
    for (const char* scope : {"all", "history"}) {
      SCOPED_TRACE(std::string(term) + " in " + scope);
      Json page = ok(ipc.call("query_content_records", {{"query", {{"scope", scope}, {"search", term}}}}));
      std::set<std::string> ids;
      for (const auto& item : page["items"]) ids.insert(item["record"]["reference"]["id"].get<std::string>());
      EXPECT_EQ(ids, expected);
      // The total has to follow the same matching rule as the items, not a looser estimate.
      EXPECT_EQ(page["total"], expected.size());
    }
  }
  // The image history reads OCR texts by the same rule.
  for (const auto& [term, expected] : {std::pair<const char*, std::set<std::string>>{"zq", {"onul"}},
                                       {"fé", {}}, {"fÉ", {"ocafe"}}, {"_", {}}}) {
    SCOPED_TRACE(std::string(term) + " in the image history");
    // The underscore occurs only in a path record, which this list does not hold, so it finds
    // nothing. Taken as a wildcard it would match every OCR text that is not empty.
    Json page = ok(ipc.call("query_active_history", {{"search", term}}));
    std::set<std::string> ids;
    for (const auto& item : page["items"]) ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(ids, expected);
  }
}

TEST(ContentRecords, SearchExcerptsFromTextAndNotes) {
  TempDir home;
  SeedStore seed(home.path());
  // A hundred characters stand before the match, so the excerpt cannot start at the beginning of
  // the text and has to open with an ellipsis.
  seed.ocr("o1", 1000, std::string(100, 'x') + " needle in the haystack");
  seed.paste("p1", 2000, "nothing here");
  // The paste item's own text does not contain the term. It is found through its note alone, so it
  // carries the note excerpt and no text excerpt, and the OCR record has the opposite pair.
  seed.note("paste", "p1", "a note with a needle inside");
  IpcSession ipc(home.path());
  // Neither text holds the term with two spaces before it, so the padded form matches only if the
  // blanks around it are trimmed.
  for (const char* term : {"needle", "  needle ", "ne"}) {
    SCOPED_TRACE(term);
    Json page = ok(ipc.call("query_content_records", {{"query", {{"search", term}}}}));
    ASSERT_EQ(page["items"].size(), std::string(term) == "ne" ? 2u : 2u);
    // The paste item is newer, 2000 against 1000, so it comes first.
    const Json& paste = page["items"][0]["record"]["record"];
    const Json& ocr = page["items"][1]["record"]["record"];
    EXPECT_FALSE(paste.contains("searchExcerpt"));
    EXPECT_TRUE(paste["searchNoteExcerpt"].get<std::string>().find("ne") != std::string::npos);
    ASSERT_TRUE(ocr.contains("searchExcerpt"));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(ocr["searchExcerpt"].get<std::string>().rfind("…", 0), 0u);
    EXPECT_FALSE(ocr.contains("searchNoteExcerpt"));
  }
}

// Every page of `query` at `limit` units, following the cursors; the totals must hold on each.
std::vector<std::string> all_keys(IpcSession& ipc, Json query, int limit, std::int64_t total) {
  std::vector<std::string> out;
  Json cursor;
  // The bound stops a cursor that never runs out from hanging the test. The lists paged here have
  // at most eight units, so even one unit per page stays well below twenty.
  for (int page = 0; page < 20; ++page) {
    query["limit"] = limit;
    // On the first round the cursor is still null and is left out. The query was taken by value,
    // so the limit and the cursor set here do not reach the caller's copy.
    if (cursor.is_string()) query["cursor"] = cursor;
    Json answer = ok(ipc.call("query_content_records", {{"query", query}}));
    EXPECT_EQ(answer["total"], total);
    for (auto& k : keys(answer)) out.push_back(k);
    cursor = answer["nextCursor"];
    if (!cursor.is_string()) return out;
  }
  // Reached only when the twentieth page still offered a cursor. The keys gathered so far are
  // returned so that the comparison also shows what came back.
  ADD_FAILURE() << "no last page";
  return out;
}

// Units tied in time (and in restoration) follow their keys byte-wise, a group sorts at its
// newest matching member or its later creation, a pinned unit leads; page borders inside a
// run of ties neither repeat nor skip a unit, whatever the page size and also when it changes
// between pages, and under search combined with the other filters.
TEST(ContentRecords, PagingAcrossTiesGroupsAndPinsKeepsOneOrder) {
  TempDir home;
  SeedStore seed(home.path());
  // Most units share the time 5000 on purpose, so that their order is decided by the rules for
  // ties.
  seed.ocr("o1", 5000, "tie alpha");
  seed.paste("p1", 5000, "tie beta");
  seed.path("f1", 5000, "/home/u/tie.txt");
  seed.ocr("o2", 5000, "tie gamma");
  // Marks o2 as restored at the very time the others carry. The restoration puts it before the
  // units tied with it, although by key alone it would come after o1.
  seed.exec("UPDATE record_activity SET restored_at_ms=5000, restore_order=3 WHERE kind='ocr' AND record_id='o2'");
  seed.paste("p2", 3000, "grouped tie");
  seed.path("f2", 7000, "/home/u/member.txt");
  seed.group("g1", "One", std::nullopt, {{"paste", "p2"}, {"path_ref", "f2"}});
  seed.ocr("o3", 1000, "old tie member");
  // g0 has one old member from 1000 but was created at 5000. The later of the two counts, which
  // places the group among the ties.
  seed.group("g0", "Zero", 5000, {{"ocr", "o3"}});
  seed.ocr("o4", 100, "pinned tie");
  seed.pin("history_pins", "ocr_records", "record_pk", "o4", 1);
  // These two have no stored group. The recordGroup mark in their own JSON joins them into one
  // unit, whose key is made from "legacy", the kind and the mark's id.
  seed.paste("p3", 4000, "legacy one", "", R"({"recordGroup":{"id":"L","name":"Lx"}})");
  seed.paste("p4", 4500, "legacy two", "", R"({"recordGroup":{"id":"L","name":"Lx"}})");
  IpcSession ipc(home.path());

  // The pinned o4 leads despite its time of 100, then g1 comes at 7000 through f2. The units at
  // 5000 follow: o2 by its restoration, then g0, o1, p1 and f1 by key, where "paste" sorts before
  // "path_ref" because s comes before t. The legacy unit closes the list at 4500, the time of its
  // newer member p4.
  const std::vector<std::string> order = {"record:ocr:o4",   "g1",
                                          "record:ocr:o2",   "g0",
                                          "record:ocr:o1",   "record:paste:p1",
                                          "record:path_ref:f1", "legacy:paste:L"};
  // One unit per page puts a border between every two neighbours, 7 leaves a single unit for the
  // last page, 8 is exactly the whole list and 50 goes beyond it.
  for (int limit : {1, 2, 3, 7, 8, 50}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(all_keys(ipc, Json::object(), limit, 8), order);
  }
  Json first = ok(ipc.call("query_content_records", {{"query", {{"limit", 3}}}}));
  // Ten records make eight units: g1 and the legacy group each fold two records into one, while g0
  // holds a single record and saves nothing.
  EXPECT_EQ(first["recordCount"], 10);
  EXPECT_EQ(first["pinnedCount"], 1);
  EXPECT_EQ(first["items"][1]["matchingMembers"], Json::parse(R"([{"kind":"path_ref","id":"f2"},{"kind":"paste","id":"p2"}])"));
  // The cursor came from a page of three and is used here with a page of two. The first page ended
  // at o2, so this one starts at g0, in the middle of the run of ties.
  Json second = ok(ipc.call("query_content_records", {{"query", {{"limit", 2}, {"cursor", first["nextCursor"]}}}}));
  EXPECT_EQ(keys(second), (std::vector<std::string>{"g0", "record:ocr:o1"}));
  Json legacy = ok(ipc.call("query_content_records", {{"query", {{"limit", 1}, {"kind", "paste"}, {"groupsOnly", true}, {"search", "legacy"}}}}));
  EXPECT_EQ(legacy["items"][0]["matchingMembers"], Json::parse(R"([{"kind":"paste","id":"p4"},{"kind":"paste","id":"p3"}])"));

  struct Case {
    Json query;
    std::vector<std::string> keys;
  };
  // With the search "tie" g1 drops from second place to last, while g0 keeps its place through its
  // creation time. Narrowed to paste items, g1 still appears because p2 is one. In the last case
  // the upper bound of 5000 is inclusive, so p1 and f1 at exactly 5000 stay.
  const Case cases[] = {
      // The group matches through p2 alone, so it sorts at p2's time.
      {{{"search", "tie"}},
       {"record:ocr:o4", "record:ocr:o2", "g0", "record:ocr:o1", "record:paste:p1", "record:path_ref:f1", "g1"}},
      {{{"search", "tie"}, {"kind", "paste"}}, {"record:paste:p1", "g1"}},
      {{{"search", "tie"}, {"groupsOnly", true}}, {"g0", "g1"}},
      // The time bound applies to each record, so o3 leaves and takes its group with it.
      {{{"search", "ti"}, {"startTimestamp", 4000}}, {"record:ocr:o2", "record:ocr:o1", "record:paste:p1", "record:path_ref:f1"}},
      // Ungrouped OCR records also need an image, which none of these has.
      {{{"search", "tie"}, {"ungroupedOnly", true}, {"endTimestamp", 5000}}, {"record:paste:p1", "record:path_ref:f1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.dump());
    const auto total = static_cast<std::int64_t>(c.keys.size());
    // Every case is read once with a page per unit and once in a single page. Both have to give
    // the same keys and the same total.
    EXPECT_EQ(all_keys(ipc, c.query, 1, total), c.keys);
    EXPECT_EQ(all_keys(ipc, c.query, 50, total), c.keys);
  }
}

// A word search orders a group by its creation time, kept between searches: a group made,
// dissolved or made again between two searches moves its members at once.
TEST(ContentRecords, WordSearchFollowsGroupsMadeAndDissolvedBetweenSearches) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 1000, "travel plan one");
  seed.paste("p2", 2000, "travel plan two");
  seed.paste("p3", 3000, "travel plan three");
  IpcSession ipc(home.path());
  // The same query object serves all three searches, so a different answer can only come from the
  // groups having changed.
  const Json search{{"query", {{"search", "travel"}, {"limit", 50}}}};
  // This first search matters beyond its own check: it runs before the group exists, so anything
  // kept from it would be out of date for the next one.
  ASSERT_EQ(keys(ok(ipc.call("query_content_records", search))),
            (std::vector<std::string>{"record:paste:p3", "record:paste:p2", "record:paste:p1"}));
  const Json members = Json::array({Json{{"kind", "paste"}, {"id", "p1"}}, Json{{"kind", "paste"}, {"id", "p2"}}});
  Json made = ok(ipc.call("mutate_content_group",
                          {{"mutation", {{"action", "create"}, {"name", "trip"}, {"members", members}}}}));
  const std::string group = made["groupId"];
  // Made now, so later than every member: it leads.
  EXPECT_EQ(keys(ok(ipc.call("query_content_records", search))), (std::vector<std::string>{group, "record:paste:p3"}));
  ok(ipc.call("mutate_content_group", {{"mutation", {{"action", "dissolve"}, {"groupId", group}}}}));
  // With the group gone its creation time must no longer count, and the members return to the
  // places their own times give them.
  EXPECT_EQ(keys(ok(ipc.call("query_content_records", search))),
            (std::vector<std::string>{"record:paste:p3", "record:paste:p2", "record:paste:p1"}));
}

TEST(ContentRecords, RefusesMalformedCursorsAndInvalidQueries) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  IpcSession ipc(home.path());
  Json first = ok(ipc.call("query_content_records", {{"query", {{"limit", 2}}}}));
  const std::string cursor = first["nextCursor"];
  // A cursor is JSON in base64url. Taking a genuine one apart lets the cases below change a single
  // thing at a time and leave the rest valid.
  auto decoded = Json::parse(*base64url_decode(cursor));
  Json extra = decoded;
  extra["more"] = 1;
  // The same five values by position instead of by name. The order matters, since nothing else
  // says which value is which.
  Json array = Json::array({decoded["query"], decoded["time"], decoded["key"], decoded["pin"], decoded["restoration"]});
  Json smallest = decoded;
  smallest["time"] = INT64_MIN;
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The cursor is accepted as an object or as an array, but a field too many, padding, an empty
  // text and the smallest 64-bit time are all refused.
  const Case cases[] = {
      {"as issued", cursor, true},
      {"array form", base64url_encode(array.dump()), true},
      {"4097 bytes", std::string(4097, 'A'), false},
      {"trailing =", cursor + "=", false},
      {"extra key", base64url_encode(extra.dump()), false},
      {"smallest time", base64url_encode(smallest.dump()), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 5 here and was 2 when the cursor was issued, so the page size is not part of
    // what ties a cursor to its query.
    Json reply = ipc.call("query_content_records", {{"query", {{"limit", 5}, {"cursor", c.text}}}});
    if (c.accepted) {
      // The first page held f3 and p3, so an accepted cursor continues with o3.
      EXPECT_EQ(keys(ok(reply)).front(), "record:ocr:o3");
    } else {
      EXPECT_EQ(err(reply), "\"数据格式错误：content_query_invalid\"");
    }
  }
  // A cursor of another query is refused.
  EXPECT_EQ(err(ipc.call("query_content_records", {{"query", {{"kind", "ocr"}, {"cursor", cursor}}}})),
            "\"数据格式错误：content_query_invalid\"");
  // These values have the right type but break a rule: a limit outside 1 to 1000, a scope in the
  // wrong case, two filters that exclude each other, 65 tags, or a search text of 4097 blanks. All
  // of them share one fixed error.
  for (const Json& q : {Json{{"limit", 0}}, Json{{"limit", 1001}}, Json{{"scope", "History"}},
                        Json{{"groupsOnly", true}, {"ungroupedOnly", true}}, Json{{"tagIds", Json(std::vector<std::string>(65, "t"))}},
                        Json{{"search", std::string(4097, ' ')}}}) {
    SCOPED_TRACE(q.dump());
    EXPECT_EQ(err(ipc.call("query_content_records", {{"query", q}})), "\"数据格式错误：content_query_invalid\"");
  }
  // These fail earlier, while the argument is being read, so the message is not the fixed one and
  // is only checked for naming the argument. A negative limit belongs here, while a limit of zero
  // is read and then refused by the rule above.
  for (const Json& q : {Json{{"limit", -1}}, Json{{"limit", 2.5}}, Json{{"scope", nullptr}}, Json{{"kind", "image"}},
                        Json::array({nullptr, nullptr, nullptr, nullptr, "history", "", {}, false, false, false,
                                     nullptr, 50, 1})}) {
    SCOPED_TRACE(q.dump());
    EXPECT_NE(err(ipc.call("query_content_records", {{"query", q}})).find("query"), std::string::npos);
  }
  // A query may also be given by position. The fourth value is the kind, and the fields left off
  // the end take their defaults, which gives the three paste items.
  EXPECT_EQ(ok(ipc.call("query_content_records", {{"query", Json::array({nullptr, nullptr, nullptr, "paste"})}}))["total"], 3);
}

TEST(ContentRecords, LookupsByReference) {
  TempDir home;
  SeedStore seed(home.path());
  seed_mixed(seed);
  // A deleted OCR record keeps its row and only gets a deletion time, so the lookups have to check
  // that column and not just whether a row exists.
  seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o2'");
  IpcSession ipc(home.path());
  // A reference may be a pair or an object, and one list may mix both. The deleted o2 and the
  // unknown paste item are left out without an error, and the rest keep the order asked for, f1
  // before the older o1.
  Json items = ok(ipc.call("get_content_records",
                           {{"references", Json::parse(R"([["path_ref","f1"],{"kind":"ocr","id":"o2"},{"kind":"ocr","id":"o1"},["paste","missing"]])")}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["reference"]["id"], "f1");
  EXPECT_EQ(items[1]["reference"]["id"], "o1");
  const Json& o1 = items[1];
  EXPECT_EQ(o1["pins"], Json::array());
  EXPECT_TRUE(o1["restoredAt"].is_null());
  // Collects the field names in the order they were written, so the comparison fixes the order of
  // the fields as well as which ones are present.
  std::vector<std::string> ocr_keys;
  for (auto it = o1["record"].begin(); it != o1["record"].end(); ++it) ocr_keys.push_back(it.key());
  EXPECT_EQ(ocr_keys, (std::vector<std::string>{"id", "clipboardManuallySaved", "clipboardCollected", "lanSyncReceived",
                                                 "lanTransferReceived", "privacyReviewPending", "timestamp", "result",
                                                 "hasAnnotation", "versions", "sortKey", "rowVersion", "tagIds",
                                                 "createdAt", "restoredAt"}));
  const std::string invalid = "\"数据格式错误：content_selection_invalid\"";
  // Asking twice for one record is refused, not answered twice. An id made only of blanks is
  // refused in the same way.
  EXPECT_EQ(err(ipc.call("get_content_records", {{"references", Json::parse(R"([["ocr","o1"],["ocr","o1"]])")}})), invalid);
  EXPECT_EQ(err(ipc.call("get_content_records", {{"references", Json::parse(R"([["ocr"," \t"]])")}})), invalid);
  // 1001 references are one too many. Taking one away leaves 1000, which is accepted, and as none
  // of those records exist the answer is an empty list.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({"ocr", "id" + std::to_string(i)});
  EXPECT_EQ(err(ipc.call("get_content_records", {{"references", many}})), invalid);
  many.erase(many.begin());
  EXPECT_EQ(ok(ipc.call("get_content_records", {{"references", many}})), Json::array());
  // A single lookup answers null for a deleted record, where the lookup of many leaves it out.
  EXPECT_TRUE(ok(ipc.call("get_content_record", {{"reference", {{"kind", "ocr"}, {"id", "o2"}}}})).is_null());
  Json one = ok(ipc.call("get_content_record", {{"reference", {{"kind", "paste"}, {"id", "p1"}}}}));
  EXPECT_EQ(one["record"]["preview"], "copied words");
  // An unknown kind is refused while the argument is read, so the message names the argument.
  EXPECT_NE(err(ipc.call("get_content_record", {{"reference", {{"kind", "image"}, {"id", "p1"}}}})).find("reference"),
            std::string::npos);
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// One source record is given relatives through each of the three reasons, then asked for all of
// them, for one reason with an offset, and for one kind.
TEST(RelatedRecords, RanksByReasonAmongAdmittedRecords) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("src", 1000000, "source");
  // Ten minutes are 600000 milliseconds. At exactly that distance the record still counts as
  // related by application, and one millisecond more leaves it out.
  seed.ocr("near", 1000000 + 600000, "same app, ten minutes later");
  seed.ocr("far", 1000000 + 600001, "same app, too late");
  seed.paste("mate", 5000, "grouped with the source");
  seed.path("tagged", 6000, "/x/y.txt");
  seed.group("g", "G", std::nullopt, {{"ocr", "src"}, {"paste", "mate"}});
  // The source and the path record share both tags, while the paste item gets only "a" below. That
  // gives the tag reason two strengths to rank.
  for (const char* tag : {"a", "b"}) {
    seed.tag(tag, "ocr_record_tags", "ocr_records", "record_pk", "src");
    seed.tag(tag, "path_reference_tags", "path_references", "path_ref_pk", "tagged");
  }
  seed.tag("a", "paste_item_tags", "paste_items", "item_pk", "mate");
  seed.exec("INSERT INTO source_apps(id, name, path, platform) VALUES ('app', 'App', '/usr/bin/app', 'linux')");
  for (const char* id : {"src", "near", "far"})
    seed.exec(std::string("INSERT INTO source_app_records(kind, record_id, app_id, evidence) VALUES ('ocr','") + id +
              "','app','window')");
  IpcSession ipc(home.path());
  // Writes each entry as reason and id, so one list shows the order and also which reason brought
  // a record in.
  auto reasons = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["reason"].get<std::string>() + ":" + e["item"]["reference"]["id"].get<std::string>());
    return out;
  };
  const Json source = {{"kind", "ocr"}, {"id", "src"}};
  Json overview = ipc.call("query_related_records", {{"reference", source}, {"query", {{"scope", "all"}}}})["ok"];
  // Reasons come in a fixed order of application, group and tags. "mate" appears twice because
  // both its group and its tag relate it. Among the tags the record sharing two comes before the
  // one sharing one.
  EXPECT_EQ(reasons(overview), (std::vector<std::string>{"application:near", "group:mate", "tags:tagged", "tags:mate"}));
  // With one reason named, the offset counts inside that reason: skipping one entry passes over
  // "tagged" and leaves "mate".
  Json tags = ipc.call("query_related_records",
                       {{"reference", source}, {"query", {{"scope", "all"}}}, {"reason", "tags"}, {"offset", 1}})["ok"];
  EXPECT_EQ(reasons(tags), (std::vector<std::string>{"tags:mate"}));
  // The content query limits the candidates, not the source. The source is an OCR record and still
  // finds its paste relatives.
  Json only_paste = ipc.call("query_related_records", {{"reference", source}, {"query", {{"kind", "paste"}}}})["ok"];
  EXPECT_EQ(reasons(only_paste), (std::vector<std::string>{"group:mate", "tags:mate"}));
  // A reason in the wrong case, an offset above the limit and an empty id are all refused with one
  // error.
  for (const Json& args : {Json{{"reference", source}, {"query", Json::object()}, {"reason", "Group"}},
                           Json{{"reference", source}, {"query", Json::object()}, {"offset", 100001}},
                           Json{{"reference", {{"kind", "ocr"}, {"id", ""}}}, {"query", Json::object()}}}) {
    EXPECT_EQ(ipc.call("query_related_records", args)["err"], "数据格式错误：related_query_invalid");
  }
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

TEST(ContentGroups, StoredAndLegacyGroupViews) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("o1", 1000, "one");
  seed.ocr("o2", 2000, "two", "", R"({"favoriteAtMs": 9})");
  seed.paste("p1", 3000, "paste");
  // Neither record is in a stored group. The mark in their own JSON makes the legacy group, and
  // its position and creation time are spread over the two marks: l1 has no creation time, l2
  // gives 7.
  seed.ocr("l1", 4000, "legacy a", "", R"({"imageGroup":{"id":"old","name":"Old \"one\"","position":1}})");
  seed.ocr("l2", 5000, "legacy b", "", R"({"imageGroup":{"id":"old","name":"Old \"one\"","position":0,"createdAtMs":7}})");
  seed.group("g1", "Mixed", 50, {{"ocr", "o1"}, {"paste", "p1"}, {"ocr", "o2"}});
  seed.group("g2", "Gone", std::nullopt, {{"paste", "gone"}});  // no live member
  // Stored directly, since a save would have cleaned the order first. The repeated "ai" and the
  // unknown "bogus" have to be dealt with on reading.
  seed.exec(R"(INSERT INTO content_preferences(singleton, workspace_order, browse_mode) VALUES (1, '["ai","image","ai","bogus"]', 'combined'))");
  IpcSession ipc(home.path());
  Json groups = ipc.call("query_content_groups")["ok"];
  ASSERT_EQ(groups.size(), 2u);  // a group without live members is not listed
  EXPECT_EQ(groups[0]["id"], "g1");
  EXPECT_EQ(groups[0]["favoriteCount"], 1);
  // Here members keep the position stored with the group, o1, p1, o2, unlike the matching members
  // of a content query, which come newest first.
  EXPECT_EQ(groups[0]["members"], Json::parse(R"([{"kind":"ocr","id":"o1"},{"kind":"paste","id":"p1"},{"kind":"ocr","id":"o2"}])"));
  EXPECT_EQ(groups[1]["id"], "legacy:ocr:old");
  EXPECT_EQ(groups[1]["legacyKind"], "ocr");
  // Position decides, so l2 at 0 comes before l1 at 1 although it was seeded later.
  EXPECT_EQ(groups[1]["members"], Json::parse(R"([{"kind":"ocr","id":"l2"},{"kind":"ocr","id":"l1"}])"));
  // The revision is the SHA-256 of compact JSON holding the id, the name, the members in order and
  // the creation time. Changing the spacing, the escaping or the order of those values changes
  // every revision.
  EXPECT_EQ(groups[1]["revision"], sha256_hex(R"(["legacy:ocr:old","Old \"one\"",[{"kind":"ocr","id":"l2"},{"kind":"ocr","id":"l1"}],7])"));
  // A legacy group can be opened by its bare id together with the kind, or by its full listed id
  // alone. Both ways must give the same answer.
  Json opened = ipc.call("get_content_group_records", {{"groupId", "old"}, {"kind", "ocr"}})["ok"];
  EXPECT_EQ(opened["group"]["id"], "legacy:ocr:old");
  EXPECT_EQ(opened["records"].size(), 2u);
  EXPECT_EQ(ipc.call("get_content_group_records", {{"groupId", "legacy:ocr:old"}})["ok"], opened);
  // A group whose members are all gone cannot be opened either, which matches its absence from the
  // list.
  EXPECT_EQ(ipc.call("get_content_group_records", {{"groupId", "g2"}})["err"], "数据格式错误：image_group_not_found");
  EXPECT_NE(ipc.call("get_content_group_records", {{"groupId", "g1"}, {"kind", "image"}})["err"].dump().find("kind"),
            std::string::npos);
  // The image view keeps only OCR members, so p1 is missing from g1. It names the legacy group by
  // its bare id, and here that group comes before g1, the reverse of the order in the list of all
  // groups.
  Json image_groups = ipc.call("query_image_groups")["ok"];
  EXPECT_EQ(image_groups, Json::parse(R"([{"id":"old","name":"Old \"one\"","recordIds":["l2","l1"],"favoriteCount":0,"createdAtMs":7},
                                          {"id":"g1","name":"Mixed","recordIds":["o1","o2"],"favoriteCount":1,"createdAtMs":50}])"));
  // Reading normalises the stored order: "ai" and "image" are kept once each, "bogus" is dropped
  // and the missing three follow in default order.
  EXPECT_EQ(ipc.call("get_content_preferences")["ok"],
            Json::parse(R"({"workspaceOrder":["ai","image","paste","path","transfer"],"browseMode":"combined"})"));
}

}  // namespace
}  // namespace tessmark
