// Record and image groups through tessmark-ipc: legacy groups made, changed and dissolved in
// their records, content groups changed per kind, group records opened, refusals, request
// reading, and that one unreadable legacy group leaves the others listed (and is journalled).
#include <gtest/gtest.h>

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

Json mutate(IpcSession& ipc, const std::string& kind, const Json& mutation) {
  return ipc.call("mutate_record_group", {{"kind", kind}, {"mutation", mutation}});
}

const Json* find(const Json& groups, const std::string& id) {
  for (const auto& g : groups)
    if (g["id"] == id) return &g;
  return nullptr;
}

void seed_records(SeedStore& s) {
  for (int i = 1; i <= 5; ++i) s.paste("p" + std::to_string(i), 1000 * i, "text " + std::to_string(i));
  s.ocr("o1", 7000, "first image");
  s.ocr("o2", 8000, "second image");
  s.ocr("o3", 8500, "no image");
  s.exec("UPDATE ocr_records SET image_asset_file_pk=1 WHERE id IN ('o1','o2')");
  s.path("f1", 9000, "/home/u/a.txt");
}

TEST(RecordGroups, LegacyGroupLivesInItsRecordsFromCreateToDissolve) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  IpcSession ipc(home.path());
  Json created = ok(mutate(ipc, "paste", {{"action", "create"}, {"name", "  Trip "}, {"recordIds", {"p1", "p2"}}}));
  ASSERT_EQ(created["groups"].size(), 1u);
  EXPECT_TRUE(created["deferredImageCount"].is_null());
  const Json g = created["groups"][0];
  const std::string id = g["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(g["name"], "Trip");
  EXPECT_EQ(g["recordIds"], Json({"p1", "p2"}));
  EXPECT_EQ(g["favoriteCount"], 0);
  EXPECT_TRUE(g["createdAtMs"].is_number_integer());
  // No content group row: the content browser sees it in its legacy form.
  EXPECT_NE(find(ok(ipc.call("query_content_groups")), "legacy:paste:" + id), nullptr);

  auto step = [&](const Json& mutation) { return ok(mutate(ipc, "paste", mutation))["groups"][0]; };
  EXPECT_EQ(step({{"action", "add"}, {"groupId", id}, {"recordIds", {"p3"}}})["recordIds"], Json({"p1", "p2", "p3"}));
  EXPECT_EQ(step(Json::array({"reorder", id, {"p3", "p1", "p2"}}))["recordIds"], Json({"p3", "p1", "p2"}));
  const std::string name80 = "a\tb" + std::string(77, 'c');
  EXPECT_EQ(step({{"action", "rename"}, {"groupId", id}, {"name", name80}})["name"], name80);
  EXPECT_EQ(step({{"action", "remove"}, {"groupId", id}, {"recordId", "p1"}})["recordIds"], Json({"p3", "p2"}));
  EXPECT_EQ(step({{"action", "favorite"}, {"groupId", id}, {"favorite", true}})["favoriteCount"], 2);
  const std::string tag = ok(ipc.call("create_tag", {{"name", "trip"}}))["id"];
  step({{"action", "tags"}, {"groupId", id}, {"expectedRecordIds", {"p2", "p3"}}, {"addTagIds", {tag}},
        {"removeTagIds", Json::array()}});

  Json items = ok(ipc.call("get_record_group_records", {{"kind", "paste"}, {"groupId", id}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "p3");
  EXPECT_EQ(items[0]["kind"], "text");
  EXPECT_EQ(items[0]["path"], "/nonexistent/text");
  EXPECT_EQ(items[0]["tagIds"], Json({tag}));
  EXPECT_TRUE(items[0]["favoritedAt"].is_number_integer());
  EXPECT_EQ(items[0]["clipboardCollected"], false);
  EXPECT_EQ(err_text(ipc.call("get_record_group_records", {{"kind", "paste"}, {"groupId", "X" + id.substr(1)}})),
            "数据格式错误：image_group_not_found");

  Json dissolved = ok(mutate(ipc, "paste", {{"action", "dissolve"}, {"groupId", id}}));
  EXPECT_EQ(dissolved["groups"], Json::array());
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "paste"}})), Json::array());
}

TEST(RecordGroups, ListsMergeLegacyAndContentGroupsPerKind) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  auto legacy = [&](const std::string& table, const std::string& id, const std::string& object) {
    seed.exec("UPDATE " + table + " SET unknown_json='" + object + "' WHERE id='" + id + "'");
  };
  legacy("paste_items", "p1", R"({"recordGroup":{"id":"g","name":"first","position":2,"createdAtMs":0}})");
  legacy("paste_items", "p2", R"({"recordGroup":{"id":"g","name":"G","position":1,"createdAtMs":null}})");
  legacy("paste_items", "p3", R"({"recordGroup":{"id":"g","name":"G","position":1,"createdAtMs":1700000000000}})");
  legacy("paste_items", "p4", R"({"recordGroup":{"id":"h","name":"H","position":0},"favoriteAtMs":4})");
  legacy("path_references", "f1", R"({"recordGroup":{"id":"h","name":"H","position":0}})");
  // o1 moved into a content group made from the OCR legacy group g1; o2 still carries g1.
  legacy("ocr_records", "o1", R"({"imageGroup":{"id":"g1","name":"old","position":0}})");
  legacy("ocr_records", "o2", R"({"imageGroup":{"id":"g1","name":"old","position":1}})");
  seed.group("content:c", "C", 42, {{"ocr", "o1"}, {"paste", "p5"}});
  seed.exec("UPDATE content_groups SET legacy_kind='ocr', legacy_id='g1' WHERE id='content:c'");
  IpcSession ipc(home.path());
  Json paste = ok(ipc.call("query_record_groups", {{"kind", "paste"}}));
  ASSERT_EQ(paste.size(), 3u);
  // Position first, then record id; the earliest positive creation time.
  EXPECT_EQ(paste[0], Json({{"id", "g"}, {"name", paste[0]["name"]}, {"recordIds", {"p2", "p3", "p1"}},
                            {"favoriteCount", 0}, {"createdAtMs", 1700000000000}}));
  EXPECT_EQ(paste[1], Json({{"id", "h"}, {"name", "H"}, {"recordIds", {"p4"}}, {"favoriteCount", 1}}));
  EXPECT_EQ(paste[2]["id"], "content:c");
  EXPECT_EQ(paste[2]["recordIds"], Json({"p5"}));
  Json ocr = ok(ipc.call("query_record_groups", {{"kind", "ocr"}}));
  ASSERT_EQ(ocr.size(), 2u);
  EXPECT_EQ(ocr[0]["id"], "g1");
  EXPECT_EQ(ocr[0]["recordIds"], Json({"o2"}));
  EXPECT_EQ(ocr[1]["id"], "g1");
  EXPECT_EQ(ocr[1]["recordIds"], Json({"o1"}));
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "path_ref"}}))[0]["recordIds"], Json({"f1"}));
  // The legacy group listed first wins when both carry the id.
  EXPECT_EQ(ok(ipc.call("get_image_group_records", {{"groupId", "g1"}})).size(), 1u);
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "ocr"}})), ok(ipc.call("query_image_groups")));
}

TEST(RecordGroups, LegacyChangesReportTheRecordsRetentionDefers) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  IpcSession ipc(home.path());
  Json settings = ok(ipc.call("load_settings"));
  settings["history_retention_mode"] = "archive";
  settings["enable_text_paste_history_limit"] = true;
  settings["text_paste_history_limit"] = 1;
  ok(ipc.call("save_settings", {{"settingsData", settings}}));
  // Five paste items, two of them one group: four units against a limit of one.
  Json created = ok(mutate(ipc, "paste", {{"action", "create"}, {"name", "g"}, {"recordIds", {"p1", "p2"}}}));
  EXPECT_EQ(created["deferredImageCount"], 4);
  const std::string id = created["groups"][0]["id"];
  EXPECT_TRUE(ok(mutate(ipc, "paste", {{"action", "rename"}, {"groupId", id}, {"name", "h"}}))["deferredImageCount"].is_null());
  EXPECT_EQ(ok(mutate(ipc, "paste", {{"action", "dissolve"}, {"groupId", id}}))["deferredImageCount"], 5);
  // Path references have no limit switched on.
  seed.path("f2", 9500, "/home/u/b.txt");
  EXPECT_TRUE(ok(mutate(ipc, "path_ref", {{"action", "create"}, {"name", "g"}, {"recordIds", {"f1", "f2"}}}))
                  ["deferredImageCount"].is_null());
}

TEST(RecordGroups, RefusalsNameTheirCodeAndChangeNothing) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"g","name":"G","position":0}}' WHERE id='p1')");
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"g","name":"G","position":1}}' WHERE id='p2')");
  IpcSession ipc(home.path());
  Json many_ids = Json::array();
  for (int i = 0; i < 1001; ++i) many_ids.push_back("x" + std::to_string(i));
  Json tags34 = Json::array();
  for (int i = 0; i < 34; ++i) tags34.push_back("t" + std::to_string(i));
  struct Case {
    const char* what;
    std::string kind;
    Json mutation;
    std::string code;
  };
  const Case cases[] = {
      {"one member", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", {"p3"}}}, "image_group_invalid_members"},
      {"1001", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", many_ids}}, "image_group_invalid_members"},
      {"blank", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", {"p3", " "}}}, "image_group_invalid_members"},
      {"twice", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", {"p3", "p3"}}}, "image_group_invalid_members"},
      {"grouped", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", {"p3", "p1"}}}, "image_group_already_grouped"},
      {"no image", "ocr", {{"action", "create"}, {"name", "a"}, {"recordIds", {"o1", "o3"}}}, "image_group_record_unavailable"},
      {"unknown", "paste", {{"action", "create"}, {"name", "a"}, {"recordIds", {"p3", "zz"}}},
       "image_group_record_unavailable"},
      {"81 chars", "paste", {{"action", "create"}, {"name", std::string(81, 'n')}, {"recordIds", {"p3", "p4"}}},
       "image_group_invalid_name"},
      {"spaces", "paste", {{"action", "rename"}, {"groupId", "g"}, {"name", "  "}}, "image_group_invalid_name"},
      {"other kind", "path_ref", {{"action", "dissolve"}, {"groupId", "g"}}, "image_group_not_found"},
      {"add same", "paste", {{"action", "add"}, {"groupId", "g"}, {"recordIds", {"p2"}}}, "image_group_already_grouped"},
      {"remove outside", "paste", {{"action", "remove"}, {"groupId", "g"}, {"recordId", "p5"}}, "image_group_members_changed"},
      {"reorder short", "paste", {{"action", "reorder"}, {"groupId", "g"}, {"recordIds", {"p1"}}},
       "image_group_members_changed"},
      {"tags stale", "paste",
       {{"action", "tags"}, {"groupId", "g"}, {"expectedRecordIds", {"p1"}}, {"addTagIds", {"a"}}, {"removeTagIds", Json::array()}},
       "image_group_members_changed"},
      {"34 tags", "paste",
       {{"action", "tags"}, {"groupId", "g"}, {"expectedRecordIds", {"p1", "p2"}}, {"addTagIds", tags34},
        {"removeTagIds", Json::array()}},
       "image_group_save_failed"},
      {"both lists", "paste",
       {{"action", "tags"}, {"groupId", "g"}, {"expectedRecordIds", {"p2", "p1"}}, {"addTagIds", {"a"}}, {"removeTagIds", {"a"}}},
       "image_group_save_failed"},
  };
  const Json before = ok(ipc.call("query_record_groups", {{"kind", "paste"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(err_text(mutate(ipc, c.kind, c.mutation)), "数据格式错误：" + c.code);
  }
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "paste"}})), before);
  // 33 user tags are too many for a legacy group; 32 and the private tag are not.
  Json tags32 = Json::array();
  for (int i = 0; i < 33; ++i) tags32.push_back(ok(ipc.call("create_tag", {{"name", "t" + std::to_string(i)}}))["id"]);
  const Json tags33 = tags32;
  tags32.erase(tags32.end() - 1);
  tags32.push_back("system:private");
  auto tags = [&](const Json& add) {
    return mutate(ipc, "paste", {{"action", "tags"}, {"groupId", "g"}, {"expectedRecordIds", {"p1", "p2"}},
                                 {"addTagIds", add}, {"removeTagIds", Json::array()}});
  };
  EXPECT_EQ(err_text(tags(tags33)), "数据格式错误：image_group_save_failed");
  EXPECT_TRUE(tags(tags32).contains("ok"));
  EXPECT_EQ(ok(mutate(ipc, "paste", {{"action", "remove"}, {"groupId", "g"}, {"recordId", "p1"}}))["groups"][0]["recordIds"],
            Json({"p2"}));
  EXPECT_EQ(err_text(mutate(ipc, "paste", {{"action", "remove"}, {"groupId", "g"}, {"recordId", "p2"}})),
            "数据格式错误：image_group_last_member");
}

TEST(RecordGroups, RequestsAreReadStrictly) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  const std::string prefix = "invalid args `mutation` for command `mutate_record_group`: ";
  struct Case {
    Json mutation;
    std::string cause;
  };
  const Case cases[] = {
      {{{"groupId", "g"}}, "missing field `action`"},
      {{{"action", "Create"}}, "unknown variant `Create`, expected one of `create`, `add`, `rename`, `remove`, `reorder`, "
                               "`dissolve`, `favorite`, `tags`"},
      {{{"action", 3}, {"name", 4}}, "invalid type: integer `3`, expected variant identifier"},
      {{{"action", "create"}, {"name", "n"}}, "missing field `recordIds`"},
      {{{"action", "create"}}, "missing field `name`"},
      {{{"action", "favorite"}, {"groupId", "g"}, {"favorite", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {{{"action", "rename"}, {"groupId", "g"}, {"name", nullptr}}, "invalid type: null, expected a string"},
      {{{"action", "tags"}, {"groupId", "g"}, {"addTagIds", Json::array()}, {"removeTagIds", Json::array()}},
       "missing field `expectedRecordIds`"},
      {Json::array({"dissolve"}), "invalid length 0, expected struct variant GroupMutation::Dissolve with 1 element"},
      {Json::array({"rename", "g"}), "invalid length 1, expected struct variant GroupMutation::Rename with 2 elements"},
      {Json::array({"rename", "g", "n", "x"}), "invalid length 3, expected struct variant GroupMutation::Rename with 2 elements"},
      {Json::array(), "missing field `action`"},
      {"create", "invalid type: string \"create\", expected internally tagged enum GroupMutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation.dump());
    EXPECT_EQ(err_text(mutate(ipc, "paste", c.mutation)), prefix + c.cause);
  }
  // Keys of other variants are skipped unread; an empty list reaches the run.
  EXPECT_EQ(err_text(mutate(ipc, "paste", {{"action", "dissolve"}, {"groupId", "g"}, {"name", 5}})),
            "数据格式错误：image_group_not_found");
  EXPECT_EQ(err_text(mutate(ipc, "paste", {{"action", "create"}, {"name", "n"}, {"recordIds", Json::array()}})),
            "数据格式错误：image_group_invalid_members");
  EXPECT_TRUE(err_text(ipc.call("mutate_record_group", {{"kind", "pathRef"}, {"mutation", {{"action", "dissolve"}}}}))
                  .starts_with("invalid args `kind`"));
}

TEST(RecordGroups, ContentGroupChangesOnlyTheCommandsKind) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  seed.group("content:m", "Mixed", 5, {{"ocr", "o1"}, {"paste", "p1"}, {"path_ref", "f1"}, {"paste", "p2"}});
  IpcSession ipc(home.path());
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "ocr"}}))[0]["recordIds"], Json({"o1"}));
  Json reordered = ok(mutate(ipc, "paste", {{"action", "reorder"}, {"groupId", "content:m"}, {"recordIds", {"p2", "p1"}}}));
  EXPECT_EQ(reordered["groups"][0]["recordIds"], Json({"p2", "p1"}));
  EXPECT_TRUE(reordered["deferredImageCount"].is_null());
  Json members = ok(ipc.call("query_content_groups"))[0]["members"];
  std::vector<std::string> order;
  for (const auto& m : members) order.push_back(m["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"o1", "p2", "f1", "p1"}));
  EXPECT_EQ(err_text(mutate(ipc, "paste", {{"action", "reorder"}, {"groupId", "content:m"}, {"recordIds", {"p2"}}})),
            "数据格式错误：image_group_members_changed");
  ok(mutate(ipc, "path_ref", {{"action", "favorite"}, {"groupId", "content:m"}, {"favorite", true}}));
  Json kinds = ok(ipc.call("query_record_groups", {{"kind", "path_ref"}}));
  EXPECT_EQ(kinds[0]["favoriteCount"], 1);
  EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", "paste"}}))[0]["favoriteCount"], 0);
  Json items = ok(ipc.call("get_record_group_records", {{"kind", "path_ref"}, {"groupId", "content:m"}}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], Json({{"id", "f1"}, {"clipboardCollected", false}, {"tagIds", Json::array()}, {"kind", "file"},
                            {"path", "/home/u/a.txt"}, {"favoritedAt", items[0]["favoritedAt"]}}));
  EXPECT_EQ(err_text(ipc.call("get_record_group_records", {{"kind", "ocr"}, {"groupId", "content:m"}})),
            "数据格式错误：图片组合应使用图片记录接口");
  // Dissolving through one kind ends the group for every kind.
  EXPECT_EQ(ok(mutate(ipc, "path_ref", {{"action", "dissolve"}, {"groupId", "content:m"}}))["groups"], Json::array());
  for (const char* kind : {"ocr", "paste"}) EXPECT_EQ(ok(ipc.call("query_record_groups", {{"kind", kind}})), Json::array());
}

TEST(ImageGroups, OpenAsHistoryRecordsAndChangeThroughTheirOwnCommand) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  IpcSession ipc(home.path());
  Json created = ok(ipc.call("mutate_image_group", {{"kind", "paste"}, {"mutation", {{"action", "create"}, {"name", "Shots"},
                                                                                      {"recordIds", {"o2", "o1"}}}}}));
  const std::string id = created["groups"][0]["id"];
  Json records = ok(ipc.call("get_image_group_records", {{"groupId", id}}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "o2");
  EXPECT_EQ(records[0]["result"], "second image");
  EXPECT_TRUE(records[0].contains("versions"));
  seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o2'");
  records = ok(ipc.call("get_image_group_records", {{"groupId", id}}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "o1");
  ok(mutate(ipc, "paste", {{"action", "create"}, {"name", "P"}, {"recordIds", {"p1", "p2"}}}));
  const std::string paste_group = ok(ipc.call("query_record_groups", {{"kind", "paste"}}))[0]["id"];
  EXPECT_EQ(err_text(ipc.call("get_image_group_records", {{"groupId", paste_group}})), "数据格式错误：image_group_not_found");
  ok(ipc.call("mutate_image_group", {{"mutation", {{"action", "dissolve"}, {"groupId", id}}}}));
  EXPECT_EQ(err_text(ipc.call("get_image_group_records", {{"groupId", id}})), "数据格式错误：image_group_not_found");
}

TEST(RecordGroups, AnUnreadableLegacyGroupIsLeftOutAndJournalled) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"good","name":"G","position":0}}' WHERE id='p1')");
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"good","name":"G","position":1}}' WHERE id='p2')");
  // As a peer might send it: a position given as text.
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"bad","name":"B","position":"1"}}' WHERE id='p3')");
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"bad","name":"B","position":0}}' WHERE id='p4')");
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"name":"no id","position":0}}' WHERE id='p5')");
  IpcSession ipc(home.path());
  Json groups = ok(ipc.call("query_record_groups", {{"kind", "paste"}}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], "good");
  EXPECT_EQ(groups[0]["recordIds"], Json({"p1", "p2"}));
  EXPECT_EQ(ok(ipc.call("query_content_groups")).size(), 1u);
  // The bad group cannot be changed, the good one can.
  EXPECT_EQ(err_text(mutate(ipc, "paste", {{"action", "dissolve"}, {"groupId", "bad"}})),
            "数据格式错误：image_group_not_found");
  ok(mutate(ipc, "paste", {{"action", "rename"}, {"groupId", "good"}, {"name", "Good"}}));
  Json events = ok(ipc.call("get_app_diagnostics_events"));
  bool journalled = false;
  for (const auto& e : events["events"])
    journalled = journalled || (e["operation"] == "history_load" && e["errorKind"] == "invalid_data");
  EXPECT_TRUE(journalled) << events.dump();
}

}  // namespace
}  // namespace tessmark
