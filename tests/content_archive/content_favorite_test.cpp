// Favorites of the content browser through tessmark-ipc: one request over all kinds, the
// answer that reverts itself, the guards of a revert and of a group, and all-or-nothing.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/clock.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

Json favorite_ref(const std::string& kind, const std::string& id) { return Json{{"kind", kind}, {"id", id}}; }
std::string fav(std::int64_t at) { return R"({"favoriteAtMs":)" + std::to_string(at) + "}"; }

Json favorite(IpcSession& ipc, const Json& refs, bool on, Json extra = Json::object()) {
  extra["references"] = refs;
  extra["favorite"] = on;
  return ipc.call("set_content_favorite", extra);
}

std::string mark(SeedStore& seed, const std::string& table, const std::string& id) {
  return seed.value("SELECT quote(json_extract(unknown_json, '$.favoriteAtMs')) FROM " + table + " WHERE id='" + id + "'");
}

TEST(ContentFavorite, MarksAcrossKindsAndTheAnswerRevertsItself) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("o1", 1000, "image text");
  seed.ocr("o2", 1000, "already a favorite", "", fav(77));
  seed.paste("p1", 1000, "paste", "", R"({"favoriteAtMs":0,"keep":true})");
  seed.path("f1", 1000, "/tmp/f1.txt", "", R"({"favoriteAtMs":-5})");
  seed.path("f2", 1000, "/tmp/f2.txt", "2024-01", fav(40));
  seed.pin("path_reference_favorite_pins", "path_references", "path_ref_pk", "f2", 9);
  IpcSession ipc(home.path());

  const std::int64_t before = unix_now_ms();
  const Json refs = {favorite_ref("path_ref", "f1"), favorite_ref("paste", "p1"), favorite_ref("ocr", "o2"), favorite_ref("ocr", "o1")};
  Json on = favorite(ipc, refs, true);
  ASSERT_TRUE(on.contains("ok")) << on;
  // One change per kind, ocr first; o2 keeps its time and is not reported.
  ASSERT_EQ(on["ok"].size(), 3u);
  const char* kinds[] = {"ocr", "paste", "path_ref"};
  const char* ids[] = {"o1", "p1", "f1"};
  const char* tables[] = {"ocr_records", "paste_items", "path_references"};
  for (int i = 0; i < 3; ++i) {
    const Json& c = on["ok"][i];
    EXPECT_EQ(c["kind"], kinds[i]);
    EXPECT_EQ(c["recordIds"], Json::array({ids[i]}));
    EXPECT_EQ(c["pins"], Json::array());
    const std::int64_t at = c["times"][0][1];
    EXPECT_EQ(c["times"][0][0], ids[i]);
    EXPECT_GE(at, before);
    EXPECT_EQ(mark(seed, tables[i], ids[i]), std::to_string(at));
  }
  EXPECT_EQ(mark(seed, "ocr_records", "o2"), "77");
  EXPECT_EQ(favorite(ipc, refs, true)["ok"], Json::array());  // all in the requested state

  // Removal: members deleted (not zeroed), pins reported as they were, f2's pin removed.
  const Json off_refs = {favorite_ref("ocr", "o2"), favorite_ref("path_ref", "f2"), favorite_ref("path_ref", "f1")};
  Json off = favorite(ipc, off_refs, false)["ok"];
  ASSERT_EQ(off.size(), 2u) << off;
  EXPECT_EQ(off[0], (Json{{"kind", "ocr"}, {"recordIds", {"o2"}}, {"pins", Json::array()}, {"times", Json::array({Json::array({"o2", 77})})}}));
  EXPECT_EQ(off[1]["kind"], "path_ref");
  EXPECT_EQ(off[1]["pins"], Json::array({Json{{"id", "f2"}, {"position", 9}}}));
  EXPECT_EQ(off[1]["times"].size(), 2u);
  EXPECT_EQ(seed.value("SELECT json_type(unknown_json, '$.favoriteAtMs') FROM path_references WHERE id='f2'"), "NULL");
  EXPECT_EQ(seed.value("SELECT count(*) FROM path_reference_favorite_pins"), "0");

  // Reverting the removal brings back the exact times; the pin is not re-created.
  Json back = favorite(ipc, off_refs, true, {{"undo", off}});
  ASSERT_TRUE(back.contains("ok")) << back;
  EXPECT_EQ(mark(seed, "ocr_records", "o2"), "77");
  EXPECT_EQ(mark(seed, "path_references", "f2"), "40");
  EXPECT_EQ(back["ok"][0]["times"], Json::array({Json::array({"o2", 77})}));
  EXPECT_EQ(seed.value("SELECT count(*) FROM path_reference_favorite_pins"), "0");
  // And that answer reverts the revert.
  ASSERT_TRUE(favorite(ipc, off_refs, false, {{"undo", back["ok"]}}).contains("ok"));
  EXPECT_EQ(mark(seed, "path_references", "f2"), "NULL");
  // The removal of a record that never was a favorite changes nothing.
  seed.paste("p0", 1000, "zero", "", R"({"favoriteAtMs":0})");
  EXPECT_EQ(favorite(ipc, Json::array({favorite_ref("paste", "p0")}), false)["ok"], Json::array());
  EXPECT_EQ(mark(seed, "paste_items", "p0"), "0");
}

TEST(ContentFavorite, RevertsAreRefusedWhenRecordsChangedSince) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"a", "b", "c"}) seed.paste(id, 1000, id);
  seed.paste("d", 1000, "d", "", fav(500));
  IpcSession ipc(home.path());
  const Json ab = {favorite_ref("paste", "a"), favorite_ref("paste", "b")};
  Json on = favorite(ipc, ab, true)["ok"];
  ASSERT_EQ(on.size(), 1u);

  const std::string changed = "数据格式错误：content_organization_changed";
  EXPECT_EQ(favorite(ipc, ab, false, {{"undo", Json::array()}})["err"], changed);  // [] is not null
  // b got a favorites pin since: the revert of its favorite is refused, a stays marked.
  seed.pin("paste_favorite_pins", "paste_items", "item_pk", "b", 1);
  EXPECT_EQ(favorite(ipc, ab, false, {{"undo", on}})["err"], changed);
  EXPECT_NE(mark(seed, "paste_items", "a"), "NULL");

  // Removal of d, then d favorited again at another time: its revert is refused...
  Json off = favorite(ipc, Json::array({favorite_ref("paste", "d")}), false)["ok"];
  seed.exec(R"(UPDATE paste_items SET unknown_json = '{"favoriteAtMs":501}' WHERE id = 'd')");
  EXPECT_EQ(favorite(ipc, Json::array({favorite_ref("paste", "d")}), true, {{"undo", off}})["err"], changed);
  // ...at the very same time it is accepted and leaves d alone.
  seed.exec(R"(UPDATE paste_items SET unknown_json = '{"favoriteAtMs":500}' WHERE id = 'd')");
  EXPECT_EQ(favorite(ipc, Json::array({favorite_ref("paste", "d")}), true, {{"undo", off}})["ok"], Json::array());
  // An undo without times for the kind, or with a time of 0, refuses too.
  Json zero = off;
  zero[0]["times"] = Json::array({Json::array({"c", 0})});
  EXPECT_EQ(favorite(ipc, Json::array({favorite_ref("paste", "c")}), true, {{"undo", zero}})["err"], changed);
  zero[0]["kind"] = "ocr";
  EXPECT_EQ(favorite(ipc, Json::array({favorite_ref("paste", "c")}), true, {{"undo", zero}})["err"], changed);
  EXPECT_EQ(mark(seed, "paste_items", "c"), "NULL");
}

TEST(ContentFavorite, SelectionGroupAndMissingRecordsRefuseTheWholeRequest) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("o1", 1000, "one");
  seed.ocr("gone", 1000, "in the recycle bin");
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'gone'");
  seed.paste("p1", 1000, "paste");
  seed.path("f1", 1000, "/tmp/f1");
  seed.group("g", "Group", 1, {{"paste", "p1"}, {"ocr", "o1"}, {"path_ref", "f1"}});
  // 1001 paste records for the size limits.
  seed.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1001) INSERT INTO paste_items(id, kind, "
            "text_content, asset_file_pk, filename, modified_at_ms, unknown_json) SELECT 'bulk' || i, 'text', 't', 1, "
            "'b.txt', 1000, '{}' FROM n");
  IpcSession ipc(home.path());
  Json groups = ipc.call("query_content_groups")["ok"];
  ASSERT_EQ(groups.size(), 1u);
  const std::string revision = groups[0]["revision"];
  const Json members = {favorite_ref("paste", "p1"), favorite_ref("ocr", "o1"), favorite_ref("path_ref", "f1")};
  Json bulk = Json::array();
  for (int i = 1; i <= 1001; ++i) bulk.push_back(favorite_ref("paste", "bulk" + std::to_string(i)));
  Json thousand = bulk;
  thousand.erase(thousand.size() - 1);

  const std::string members_changed = "数据格式错误：image_group_members_changed";
  struct Case {
    const char* what;
    Json refs;
    Json extra;
    std::string err;
  };
  const Case cases[] = {
      {"no references", Json::array(), Json::object(), "content_selection_invalid"},
      {"no references with a group", Json::array(), {{"group", {{"id", "g"}, {"revision", revision}}}},
       "content_selection_invalid"},
      {"1001 with a group", bulk, {{"group", {{"id", "g"}, {"revision", revision}}}}, "content_selection_invalid"},
      {"1000 with a group pass the size check", thousand, {{"group", {{"id", "g"}, {"revision", revision}}}},
       members_changed},
      {"members in another order", {members[1], members[0], members[2]}, {{"group", {"g", revision}}}, members_changed},
      {"a member left out", {members[0], members[1]}, {{"group", {{"id", "g"}, {"revision", revision}}}}, members_changed},
      {"a stale revision", members, {{"group", {{"id", "g"}, {"revision", "0"}}}}, members_changed},
      {"no such group", members, {{"group", {{"id", "h"}, {"revision", revision}}}}, members_changed},
      {"a soft-deleted record", {favorite_ref("paste", "p1"), favorite_ref("ocr", "o1"), favorite_ref("ocr", "gone")}, Json::object(),
       "数据格式错误：content_record_unavailable"},
      {"a record named twice", {favorite_ref("ocr", "o1"), favorite_ref("paste", "p1"), favorite_ref("paste", "p1")}, Json::object(),
       "数据格式错误：content_record_unavailable"},
      {"a missing record of the last kind", {favorite_ref("ocr", "o1"), favorite_ref("path_ref", "nope")}, Json::object(),
       "数据格式错误：content_record_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(favorite(ipc, c.refs, true, c.extra)["err"], c.err);
  }
  // Nothing of any kind changed on the way.
  EXPECT_EQ(seed.value("SELECT count(*) FROM ocr_records WHERE unknown_json LIKE '%favoriteAtMs%'"), "0");
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE unknown_json LIKE '%favoriteAtMs%'"), "0");

  // The group as it is, in its order, passes; 1001 references without a group are processed.
  Json grouped = favorite(ipc, members, true, {{"group", {{"id", "g"}, {"revision", revision}}}});
  ASSERT_TRUE(grouped.contains("ok")) << grouped;
  EXPECT_EQ(grouped["ok"].size(), 3u);
  Json all = favorite(ipc, bulk, true);
  ASSERT_TRUE(all.contains("ok"));
  EXPECT_EQ(all["ok"][0]["recordIds"].size(), 1001u);

  // Argument shapes: the positional forms are read, others refused by name.
  EXPECT_TRUE(favorite(ipc, Json::array({Json::array({"paste", "p1"})}), false, {{"undo", nullptr}}).contains("ok"));
  EXPECT_EQ(favorite(ipc, members, true, {{"group", "g"}})["err"],
            "invalid args `group` for command `set_content_favorite`: invalid type: string \"g\", expected struct "
            "FavoriteGroupTarget");
  EXPECT_TRUE(favorite(ipc, members, true, {{"undo", {{{"kind", "paste"}, {"recordIds", Json::array()}, {"pins", Json::array()}}}}})
                  ["err"]
                      .get<std::string>()
                      .ends_with("missing field `times`"));
  EXPECT_TRUE(favorite(ipc, members, true, {{"aiReview", {{"other", 1}}}}).contains("err"));
}

}  // namespace
}  // namespace tessmark
