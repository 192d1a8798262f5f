// Filter tags per kind and scope, the tag usage summary, and the history list filtered by
// tags and by search text holding LIKE characters, through tessmark-ipc.
#include <gtest/gtest.h>

#include <algorithm>

#include "record_tags/record_tags.h"
#include "storage/storage_sql.h"
#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
using testing::err_text;
using testing::ok;

// The ids are sorted before they are returned, so the history checks compare which records a page
// holds and say nothing about its order.
std::vector<std::string> item_ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& i : page["items"]) out.push_back(i["id"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one seeded store, with each record chosen to differ from its neighbours in a single
// respect, and a session working on the same home directory. The expected lists in the tests are
// worked out by hand from SetUp, so a record or tag added here changes several of them at once.
class TagFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    // This id is the record's only sign of having been synced: its JSON carries no flag, yet it
    // alone earns system:sync among the ocr records below.
    const std::string lan_id = "lan-" + std::string(64, 'a');
    // The text holds both LIKE wildcards, and no other ocr text does, so a search that treated
    // them as wildcards would return more than o1.
    seed.ocr("o1", 1000, "50% off_now");
    seed.ocr("o2", 2000, "archived", "2024-01");
    seed.ocr("o3", 3000, "deleted");
    // The row stays in the table with a deletion time, so its tag link survives. That is what
    // separates the live counts from the link counts later on.
    seed.exec("UPDATE ocr_records SET deleted_at_ms=9 WHERE id='o3'");
    seed.ocr("o4", 4000, "favourite", "", R"({"favoriteAtMs":5})");
    seed.note("ocr", "o4", "a note");
    seed.ocr(lan_id, 5000, "synced");
    seed.ocr("o6", 6000, "transferred", "", R"({"lanTransferReceived":true})");
    // Same favourite key as o4, but holding text instead of a number.
    seed.ocr("o7", 7000, "string favourite", "", R"({"favoriteAtMs":"5"})");
    seed.paste("p1", 1000, "versioned");
    seed.exec("INSERT INTO paste_text_versions(id,item_pk,ordinal,saved_at_ms,text_content) SELECT 'v1',item_pk,0,1,'old' "
              "FROM paste_items WHERE id='p1'");
    seed.paste("p2", 2000, "archived fav", "2024-02", R"({"favoriteAtMs":7})");
    seed.path("f1", 3000, "/home/u/f");
    seed.group("content:g", "G", 10, {{"paste", "p1"}, {"path_ref", "f1"}});
    // The tag names contain a quote and LIKE wildcards, while records are linked and filtered by
    // the ids returned here.
    quote = ok(ipc.call("create_tag", {{"name", "it's 100%_x"}}))["id"];
    percent = ok(ipc.call("create_tag", {{"name", "%"}}))["id"];
    under = ok(ipc.call("create_tag", {{"name", "_"}}))["id"];
    tag("ocr", "o1", {quote});
    tag("ocr", "o2", {percent});
    // This tag goes only to the deleted o3, so it must not be offered or found, although its link
    // exists.
    tag("ocr", "o3", {under});
    tag("paste", "p2", {quote});
  }
  void tag(const std::string& kind, const std::string& id, const Json& tags) {
    ok(ipc.call("set_record_tags", {{"kind", kind}, {"recordId", id}, {"tagIds", tags}}));
  }
  // Returns the raw reply, so that a caller can unwrap it with ok or read the refusal with
  // err_text.
  Json available(const std::string& kind, const std::string& scope) {
    return ipc.call("get_available_filter_tags", {{"kind", kind}, {"scope", scope}});
  }
  // The ids of created tags are not known beforehand, so expected lists sort them. The answers put
  // user tags in id order first, then the system tags in a fixed order.
  static Json sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return Json(ids);
  }
  // Declaration order matters: seed and ipc are built from home.path(), and members are destroyed
  // in reverse, so both are gone before the directory object is.
  TempDir home;
  SeedStore seed{home.path()};
  IpcSession ipc{home.path()};
  std::string quote, percent, under;
};

TEST_F(TagFilters, OfferedTagsFollowKindAndScope) {
  // o1 brings its user tag, o4 the note, the lan- record the sync mark and o6 the transfer mark.
  // The archived o2 and the deleted o3 bring nothing.
  Json active = ok(available("ocr", "active"));
  EXPECT_EQ(active, Json({quote, "system:note", "system:sync", "system:transfer"}));
  // Taking in archived records adds o2, hence its tag and system:archive. The tag of the deleted
  // o3 is still not offered.
  Json all = ok(available("ocr", "all"));
  Json stored = sorted({quote, percent});
  Json expected_all = stored;
  for (const char* v : {"system:archive", "system:note", "system:sync", "system:transfer"}) expected_all.push_back(v);
  EXPECT_EQ(all, expected_all);
  EXPECT_EQ(ok(available("ocr", "archive")), Json({percent, "system:archive"}));
  // A favourite is an integer favoriteAtMs above 0; a text one does not count.
  EXPECT_EQ(ok(available("ocr", "favorites")), Json({"system:note"}));
  // o4 is live and a favourite, so both favourites scopes agree for ocr. The note is the only mark
  // it has.
  EXPECT_EQ(ok(available("ocr", "active_favorites")), Json({"system:note"}));
  // Both marks come from p1. The user tag on p2 is left out because p2 is archived.
  EXPECT_EQ(ok(available("paste", "active")), Json({"system:paste-versions", "system:group"}));
  // The favourites scope keeps archived favourites, so p2 offers its own tag and the archive mark.
  EXPECT_EQ(ok(available("paste", "favorites")), Json({quote, "system:archive"}));
  EXPECT_EQ(ok(available("path_ref", "all")), Json({"system:group"}));
  // A record pinned to the history list counts for `active` although archived.
  seed.pin("history_pins", "ocr_records", "record_pk", "o2", 1);
  // Pinning o2 makes the active offer equal to the earlier one for all records, including
  // system:archive, because o2 is still archived.
  Json pinned = sorted({quote, percent});
  for (const char* v : {"system:archive", "system:note", "system:sync", "system:transfer"}) pinned.push_back(v);
  EXPECT_EQ(ok(available("ocr", "active")), pinned);
  // Scope names are matched exactly, including case, and being pinned is not a scope of its own.
  for (const char* bad : {"pinned", "Active"})
    EXPECT_TRUE(err_text(available("ocr", bad)).starts_with("invalid args `scope`")) << bad;
}

// The offers read from memory and the marks' indexes answer as the statements over every
// record do, for each kind and scope, with each mark on live, archived, pinned and deleted
// records, ids that only look received or collected, and writes after the first answer.
TEST_F(TagFilters, OffersAnswerAsTheStatementsOverEveryRecord) {
  // The letter b is a hex digit, so ids built from this have a 64-digit hex tail. The id ending in
  // g further down has the same length but fails on its last character.
  const std::string hex(64, 'b');
  seed.ocr("o20", 20, "archived sync", "2024-03", R"({"lanSyncReceived":true})");
  seed.ocr("clipboard-image-1-2-3", 21, "collected archived pinned", "2024-03");
  seed.pin("history_pins", "ocr_records", "record_pk", "clipboard-image-1-2-3", 2);
  seed.ocr("o22", 22, "deleted collected", "", R"({"clipboard_collection":{"at":1}})");
  seed.exec("UPDATE ocr_records SET deleted_at_ms=9 WHERE id='o22'");
  // Differs from the earlier clipboard-image id by a leading zero in the first number.
  seed.ocr("clipboard-image-01-2-3", 23, "not canonical");
  seed.paste("lan-live-" + hex, 20, "transferred archived", "2024-03");
  // Carries the collection object and the manual flag together, a pairing that p22 lacks.
  seed.paste("p21", 21, "collected manual", "", R"({"clipboard_collection":{},"clipboard_collection_manual":true})");
  seed.paste("p22", 22, "collected archived", "2024-04", R"({"clipboard_collection":{}})");
  seed.paste("lan-paste-" + std::string(63, 'c') + "g", 23, "bad hex");
  // One suggestion is still open and the other was kept, so both states go into the comparison.
  seed.exec("INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
            "VALUES ('paste', 'p22', 'r', 'v', 'suggested', 1), ('ocr', 'o1', 'r', 'v', 'kept', 1)");
  seed.path("clipboard-file-4-5-6", 20, "/home/u/c", "2024-03");
  // The id and the sync flag agree here, while the transfer flag is present but false. A check for
  // the mere presence of the key would give a different answer from a check of its value.
  seed.path("lan-file-" + hex, 21, "/home/u/s", "", R"({"lanSyncReceived":true,"lanTransferReceived":false})");
  seed.path("f22", 22, "/home/u/t", "2024-05", R"({"lanTransferReceived":true})");
  seed.note("path_ref", "f22", "archived note");
  tag("path_ref", "f22", {under});
  tag("ocr", "clipboard-image-1-2-3", {under});
  // Favourites as the favourites scopes see them: a time that is not an integer above 0 is none, an
  // archived one counts for the active favourites only while pinned, a deleted one never.
  seed.ocr("o24", 24, "real favourite", "2024-03", R"({"favoriteAtMs":1.5,"lanSyncReceived":true})");
  seed.ocr("o25", 25, "archived favourite", "2024-03", R"({"favoriteAtMs":9,"lanTransferReceived":true})");
  seed.pin("history_pins", "ocr_records", "record_pk", "o25", 3);
  seed.ocr("o26", 26, "deleted favourite", "", R"({"favoriteAtMs":9,"lanSyncReceived":true})");
  seed.exec("UPDATE ocr_records SET deleted_at_ms=9 WHERE id='o26'");
  seed.paste("p24", 24, "favourite versioned", "", R"({"favoriteAtMs":3})");
  seed.exec("INSERT INTO paste_text_versions(id,item_pk,ordinal,saved_at_ms,text_content) SELECT 'v24',item_pk,0,1,'old' "
            "FROM paste_items WHERE id='p24'");
  seed.note("paste", "p24", "favourite note");
  seed.path("f24", 24, "/home/u/fav", "2024-06", R"({"favoriteAtMs":4,"lanSyncReceived":true})");
  // The group joins two kinds, and both of its members are archived favourites, of which only o25
  // is pinned.
  seed.group("content:h", "H", 11, {{"path_ref", "f24"}, {"ocr", "o25"}});
  tag("ocr", "o25", {under});
  tag("ocr", "o24", {percent});
  tag("ocr", "o26", {quote});
  seed.ocr("o27", 27, "zero favourite", "", R"({"favoriteAtMs":0,"lanTransferReceived":true})");
  tag("ocr", "o27", {quote});
  tag("path_ref", "f24", {percent});

  // Compares the session's answer with the library function run directly on the database file. A
  // new connection is opened on each call, so the second round sees the writes made in between. A
  // failed ASSERT leaves only this lambda, not the whole test.
  const auto compare = [&](const std::string& when) {
    auto conn = storage::Connection::open(home.path() + "/.pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    ASSERT_TRUE(conn.has_value());
    // Counts the sync, transfer and clipboard marks among the expected ids. Without the floor
    // checked at the end, two empty answers would agree and prove nothing.
    int marks = 0;
    for (storage::RecordKind kind : storage::kRecordKinds)
      for (const char* scope : {"active", "all", "archive", "favorites", "active_favorites"}) {
        // The parsed scope is dereferenced directly, so the texts in the loop must be names the
        // parser accepts.
        auto expected = record_tags::available_filter_tags(*conn, kind, *record_tags::filter_tag_scope_from_text(scope));
        ASSERT_TRUE(expected.has_value());
        for (const auto& id : *expected) marks += id == "system:sync" || id == "system:transfer" || id == "system:clipboard";
        EXPECT_EQ(ok(available(std::string(storage::record_kind_text(kind)), scope)), Json(*expected))
            << when << " " << storage::record_kind_text(kind) << " " << scope;
      }
    EXPECT_GT(marks, 10) << when;
  };
  // This round must come before the writes: it makes the session answer once, so anything it keeps
  // from that answer would be out of date in the second round.
  compare("seeded");
  // The writes bypass the session and change different inputs: p22 and f24 leave the archive, f22
  // loses its transfer flag, pinned records lose their pins, o24 becomes a favourite (1.5 turns
  // into 12) and p24 stops being one.
  seed.exec("UPDATE paste_items SET archived_month = NULL WHERE id = 'p22'");
  seed.exec("UPDATE path_references SET unknown_json = '{}' WHERE id = 'f22'");
  seed.exec("DELETE FROM history_pins");
  seed.exec("UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 12) WHERE id = 'o24'");
  seed.exec("UPDATE paste_items SET unknown_json = '{}' WHERE id = 'p24'");
  seed.exec("UPDATE path_references SET archived_month = NULL WHERE id = 'f24'");
  compare("after writes");
}

TEST_F(TagFilters, UsageSummaryCountsLiveRecordsPerKind) {
  Json summary = ok(ipc.call("get_tag_usage_summary"));
  // A missing id gives null, which equals no counts object, so an unused tag must be listed with
  // explicit zeros to pass.
  auto counts = [&](const std::string& id) { return summary.value(id, Json()); };
  auto c = [](int o, int p, int f) { return Json({{"ocr", o}, {"paste", p}, {"path_ref", f}}); };
  // The paste count comes from p2, which is archived: only deletion takes a record out of the
  // summary.
  EXPECT_EQ(counts(quote), c(1, 1, 0));
  EXPECT_EQ(counts(percent), c(1, 0, 0));
  EXPECT_EQ(counts(under), c(0, 0, 0)) << "linked only to a deleted record";
  EXPECT_EQ(counts("system:private"), c(0, 0, 0));
  EXPECT_EQ(counts("system:archive"), c(1, 1, 0));
  EXPECT_EQ(counts("system:note"), c(1, 0, 0));
  EXPECT_EQ(counts("system:paste-versions"), c(0, 1, 0));
  EXPECT_EQ(counts("system:sync"), c(1, 0, 0)) << "a transferred record is not a synced one";
  EXPECT_EQ(counts("system:transfer"), c(1, 0, 0));
  EXPECT_EQ(counts("system:group"), c(0, 1, 1));
  EXPECT_EQ(counts("system:clipboard"), c(0, 0, 0));
  EXPECT_FALSE(summary.contains("system:recollected"));
  // Eleven ids are compared above, so the size allows exactly one further entry in the summary.
  EXPECT_EQ(summary.size(), 12u);
  // The tag list's usage counts every link, the deleted record's too.
  for (const auto& t : ok(ipc.call("list_tags")))
    if (t["id"] == under) {
      EXPECT_EQ(t["usageCount"], 1);
    }
}

TEST_F(TagFilters, HistoryFiltersMatchTagIdsAndLiteralTextExactly) {
  auto page = [&](const Json& args) { return ok(ipc.call("query_active_history", args)); };
  // p2 carries this tag too, but it is an archived paste item and does not appear in this list.
  EXPECT_EQ(item_ids(page({{"tagIds", {quote}}})), (std::vector<std::string>{"o1"}));
  EXPECT_EQ(item_ids(page({{"tagIds", {percent}}})), std::vector<std::string>{});
  // The same filter that just found nothing finds o2 once archived records are let in.
  EXPECT_EQ(item_ids(page({{"tagIds", {percent}}, {"includeArchived", true}})), (std::vector<std::string>{"o2"}));
  // o3 carries this tag, but letting in archived records does not let in deleted ones.
  EXPECT_EQ(item_ids(page({{"tagIds", {under}}, {"includeArchived", true}})), std::vector<std::string>{});
  // Several tags widen the filter: o1 has only the user tag and o4 only the note, and both are
  // returned.
  EXPECT_EQ(item_ids(page({{"tagIds", {"system:note", quote}}})), (std::vector<std::string>{"o1", "o4"}));
  // Search text is literal: % and _ match only themselves.
  EXPECT_EQ(item_ids(page({{"search", "%"}})), (std::vector<std::string>{"o1"}));
  // As a LIKE wildcard this would match any text of at least one character.
  EXPECT_EQ(item_ids(page({{"search", "_"}})), (std::vector<std::string>{"o1"}));
  EXPECT_EQ(item_ids(page({{"search", "0% off_n"}})), (std::vector<std::string>{"o1"}));
  // The phrase occurs in the name of the tag on o1 but in no record text, so tag names are not
  // searched, and the quote causes no error.
  EXPECT_EQ(item_ids(page({{"search", "it's"}})), std::vector<std::string>{});
  Json many = Json::array();
  // 33 ids is one more than the limit named in the message.
  for (int i = 0; i < 33; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(err_text(ipc.call("query_active_history", {{"tagIds", many}})), "数据格式错误：标签筛选一次最多包含 32 个标签");
  // An id made only of spaces is refused as empty instead of being looked up.
  EXPECT_EQ(err_text(ipc.call("query_active_history", {{"tagIds", {"  "}}})), "数据格式错误：标签筛选不能包含空 id");
}

}  // namespace
}  // namespace tessmark
