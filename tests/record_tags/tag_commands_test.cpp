// The tag catalogue and tags on records through tessmark-ipc: names kept exactly, the
// system tags read-only with their refusals, version checks, batch changes all or nothing,
// and filtering by tags whose names hold LIKE or quote characters.
#include <gtest/gtest.h>

#include <set>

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

// Drives the tag commands through an IPC session on a store in a temporary home and compares
// replies and refusal texts, mostly word for word. Each test has its own store and session, so no
// tags or versions pass between tests, but inside a test the calls build on each other: ids come
// from create replies and row versions must follow earlier changes. This helper returns the raw
// reply, so that callers can unwrap a success with ok or read a refusal with err_text.
Json create(IpcSession& ipc, const std::string& name) { return ipc.call("create_tag", {{"name", name}}); }

TEST(TagCatalogue, NamesAreNormalisedKeptExactlyAndUniqueByKey) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  // The outer spaces go, and the inner run of space, U+00A0 and space becomes one plain space,
  // giving "Work notes".
  Json work = ok(create(ipc, "  Work \u00a0 notes "));
  EXPECT_EQ(work["name"], "Work notes");
  EXPECT_EQ(work["rowVersion"], 1);
  EXPECT_EQ(work["usageCount"], 0);
  const std::string id = work["id"];
  // 36 is the four characters of "tag_" plus 32 lower-case hex digits; the digit search starts at
  // position 4 to skip the prefix.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("tag_", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(err_text(create(ipc, "work NOTES")), "数据格式错误：标签名称已存在（冲突标签 ID：" + id + "）");

  struct Case {
    std::string raw;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  // Each of these characters takes three bytes in UTF-8, so 40 of them are 120 bytes and still
  // accepted; one more is refused.
  std::string cjk40, cjk41;
  for (int i = 0; i < 40; ++i) cjk40 += "\u6807";
  cjk41 = cjk40 + "\u6807";
  // Outside the BMP a character is four bytes or two UTF-16 units. Accepting 40 of them, 80 units,
  // shows that the limit counts code points.
  std::string emoji40;
  for (int i = 0; i < 40; ++i) emoji40 += "\U0001F600";
  // A tag may be named "system:private" because the reserved words are ids, not names. The blank
  // name gets the length message, as nothing is left of it after trimming.
  const Case cases[] = {
      {"it's \"100%\" done_ok", "it's \"100%\" done_ok", ""},
      {"%", "%", ""},
      {"_", "_", ""},
      {"a_b%c", "a_b%c", ""},
      {"system:private", "system:private", ""},
      {cjk40, cjk40, ""},
      {emoji40, emoji40, ""},
      {cjk41, "", "数据格式错误：标签名称必须为 1 至 40 个 Unicode 字符"},
      {"   ", "", "数据格式错误：标签名称必须为 1 至 40 个 Unicode 字符"},
      {"a\tb", "", "数据格式错误：标签名称不能包含控制字符"},
      {"a\nb", "", "数据格式错误：标签名称不能包含控制字符"},
      {"a\u0085b", "", "数据格式错误：标签名称不能包含控制字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Json reply = create(ipc, c.raw);
    if (c.stored.empty()) {
      EXPECT_EQ(err_text(reply), c.error);
    } else {
      EXPECT_EQ(ok(reply)["name"], c.stored);
    }
  }
  // The list: AI cleanup first, stored tags by key, privacy entry (no row yet), then the rest.
  Json list = ok(ipc.call("list_tags"));
  // An assertion, because n - 4 below would wrap around on a shorter list. Five is the cleanup
  // entry in front plus the four fixed entries at the end.
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list[0]["id"], "system:ai-cleanup");
  EXPECT_EQ(list[0]["name"], "AI suggests cleanup");
  const std::size_t n = list.size();
  EXPECT_EQ(list[n - 4]["id"], "system:private");
  EXPECT_EQ(list[n - 3]["id"], "system:note");
  EXPECT_EQ(list[n - 2]["id"], "system:paste-versions");
  EXPECT_EQ(list[n - 1]["id"], "system:archive");
  std::set<std::string> names;
  for (const auto& t : list) names.insert(t["name"]);
  for (const Case& c : cases)
    if (!c.stored.empty()) {
      EXPECT_TRUE(names.contains(c.stored)) << c.stored;
    }
}

TEST(TagCatalogue, RenameAndDeleteCheckVersionsAndGuardSystemTags) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 1000, "one");
  seed.ocr("o1", 2000, "two");
  seed.path("f1", 3000, "/home/u/f");
  IpcSession ipc(home.path());
  const std::string a = ok(create(ipc, "Alpha"))["id"];
  const std::string b = ok(create(ipc, "Beta"))["id"];
  // A rename that only changes letter case is allowed and raises the version.
  Json renamed = ok(ipc.call("rename_tag", {{"tagId", a}, {"expectedRowVersion", 1}, {"name", "ALPHA"}}));
  EXPECT_EQ(renamed["name"], "ALPHA");
  EXPECT_EQ(renamed["rowVersion"], 2);
  // The rename above raised the version to 2, so 1 is now stale; the refusal gives both numbers.
  EXPECT_EQ(err_text(ipc.call("rename_tag", {{"tagId", a}, {"expectedRowVersion", 1}, {"name", "x"}})),
            "标签已被其他操作修改：id=" + a + ", expected=1, actual=2");
  // The version is right this time, but "beta" has the same key as "Beta". The refused rename
  // leaves the version at 2, which the deletes below rely on.
  EXPECT_EQ(err_text(ipc.call("rename_tag", {{"tagId", a}, {"expectedRowVersion", 2}, {"name", "beta"}})),
            "数据格式错误：标签名称已存在（冲突标签 ID：" + b + "）");

  struct Guarded {
    std::string id;
    std::string text;
  };
  // Ids are matched exactly: another letter case or a leading space makes an unknown tag, and the
  // message repeats the id as sent. Only a wholly blank id has its own refusal.
  const Guarded guarded[] = {
      {"system:note", "数据格式错误：Notes are a read-only system tag"},
      {"system:archive", "数据格式错误：Archive is a read-only system tag"},
      {"system:private", "数据格式错误：隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {"system:ai-cleanup", "数据格式错误：AI cleanup is a read-only system tag"},
      {"system:paste-versions", "数据格式错误：Version history is a read-only system tag"},
      {"system:sync", "未找到标签：system:sync"},
      {"System:Archive", "未找到标签：System:Archive"},
      {" system:archive", "未找到标签： system:archive"},
      {"  ", "数据格式错误：标签 ID 不能为空"},
  };
  for (const Guarded& g : guarded) {
    SCOPED_TRACE(g.id);
    // The guard answers before the (also invalid) version is looked at.
    const int version = g.text.starts_with("未找到") ? 1 : 0;
    // The three unknown ids are sent with version 1, so that the refusal of version 0, checked
    // after the loop, cannot stand in for "not found".
    EXPECT_EQ(err_text(ipc.call("rename_tag", {{"tagId", g.id}, {"expectedRowVersion", version}, {"name", "n"}})), g.text);
    EXPECT_EQ(err_text(ipc.call("delete_tag", {{"tagId", g.id}, {"expectedRowVersion", version}})), g.text);
  }
  // Zero is a well-formed integer and is refused for its value, while 1.5 already fails when the
  // arguments are decoded.
  EXPECT_EQ(err_text(ipc.call("delete_tag", {{"tagId", a}, {"expectedRowVersion", 0}})),
            "数据格式错误：标签 expectedRowVersion 必须为正整数");
  EXPECT_TRUE(err_text(ipc.call("delete_tag", {{"tagId", a}, {"expectedRowVersion", 1.5}}))
                  .starts_with("invalid args `expectedRowVersion` for command `delete_tag`"));

  // Delete takes the links of all three kinds with it; the records stay.
  for (auto [kind, id] : {std::pair{"paste", "p1"}, {"ocr", "o1"}, {"path_ref", "f1"}})
    ok(ipc.call("set_record_tags", {{"kind", kind}, {"recordId", id}, {"tagIds", {a, b}}}));
  Json list = ok(ipc.call("list_tags"));
  for (const auto& t : list)
    if (t["id"] == a) {
      // One link from each of the three records: usage is summed over the kinds.
      EXPECT_EQ(t["usageCount"], 3);
    }
  // The actual version is still 2, so linking the tag to three records did not raise it.
  EXPECT_EQ(err_text(ipc.call("delete_tag", {{"tagId", a}, {"expectedRowVersion", 1}})),
            "标签已被其他操作修改：id=" + a + ", expected=1, actual=2");
  EXPECT_EQ(ok(ipc.call("delete_tag", {{"tagId", a}, {"expectedRowVersion", 2}})), Json(nullptr));
  Json tags = ok(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", {"p1"}}}));
  EXPECT_EQ(tags["p1"], Json::array({b}));
  // Once the tag is gone the answer is "not found", not a version conflict.
  EXPECT_EQ(err_text(ipc.call("delete_tag", {{"tagId", a}, {"expectedRowVersion", 2}})), "未找到标签：" + a);
}

TEST(RecordTags, SetReplacesTheStoredSetAndKeepsDerivedTagsReadOnly) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 1000, "one");
  seed.paste("p2", 1500, "two", "2024-01");
  seed.ocr("o1", 2000, "ocr");
  // The note is empty, so p1 does not get system:note in the replies below.
  seed.note("paste", "p1", "");
  IpcSession ipc(home.path());
  const std::string a = ok(create(ipc, "a"))["id"];
  // Sorted by bytes, "B" would come before "a"; the replies with a first show that the order
  // ignores case.
  const std::string b = ok(create(ipc, "B"))["id"];
  auto set = [&](const std::string& kind, const std::string& id, const Json& tags) {
    return ipc.call("set_record_tags", {{"kind", kind}, {"recordId", id}, {"tagIds", tags}});
  };
  // Requested B, a, B: two links, answered by name key.
  EXPECT_EQ(ok(set("paste", "p1", {b, a, b})), Json::array({a, b}));
  EXPECT_EQ(ok(set("paste", "p1", {a, b})), Json::array({a, b}));
  // A derived tag that the record already has may be sent back, so a caller can return the full
  // set it read. The reply lists it after the stored tags, whatever the order of the request.
  EXPECT_EQ(ok(set("paste", "p2", {"system:archive", a})), Json::array({a, "system:archive"}));
  // An empty set removes the stored link to a, but the derived tag stays.
  EXPECT_EQ(ok(set("paste", "p2", Json::array())), Json::array({"system:archive"}));

  struct Refusal {
    std::string kind, id;
    Json tags;
    std::string text;
  };
  // The rows also fix the order of the checks: for the missing record zz, system:note is refused
  // as a tag, and only an acceptable tag gets as far as the record lookup.
  const Refusal refusals[] = {
      {"paste", "p1", {"system:archive"}, "数据格式错误：Archive is a read-only system tag"},
      {"paste", "p1", {"system:note"}, "数据格式错误：Notes require the dedicated note editor"},
      {"ocr", "o1", {"system:paste-versions"}, "数据格式错误：Version history is a read-only system tag"},
      {"paste", "p1", {"system:ai-cleanup"}, "数据格式错误：Only the dedicated AI tool can add cleanup suggestions"},
      {"ocr", "  ", {a}, "数据格式错误：图片处理记录 ID 不能为空"},
      {"paste", "zz", {"system:note"}, "数据格式错误：Notes require the dedicated note editor"},
      {"paste", "p1", {" "}, "数据格式错误：标签 ID 不能为空"},
      {"paste", "zz", {a}, "未找到粘贴内容记录：zz"},
      {"paste", "p1", {"tag_missing"}, "未找到标签：tag_missing"},
      {"paste", "p1", {"system:sync"}, "未找到标签：system:sync"},
      {"Paste", "p1", {a}, "数据格式错误：不支持的标签记录类型：Paste"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(err_text(set(r.kind, r.id, r.tags)), r.text);
  }
  // The repeated id gives one key, and p1 still has a and b, so none of the refused calls changed
  // it.
  EXPECT_EQ(ok(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", {"p1", "p1"}}})),
            Json({{"p1", {a, b}}}));

  // The private tag: made on first use, with a manual privacy mark; dismissed when taken off.
  EXPECT_EQ(ok(set("paste", "p1", {"system:private"})), Json::array({"system:private"}));
  Json list = ok(ipc.call("list_tags"));
  const auto private_entries =
      std::count_if(list.begin(), list.end(), [](const Json& t) { return t["id"] == "system:private"; });
  // The list has a privacy entry even before the tag has a row; once the row exists, the two must
  // not both appear.
  EXPECT_EQ(private_entries, 1);
  EXPECT_EQ(ok(set("paste", "p1", Json::array())), Json::array());
}

TEST(RecordTags, BatchChangesAreAllOrNothing) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 1000, "one");
  seed.paste("p2", 2000, "two");
  IpcSession ipc(home.path());
  const std::string a = ok(create(ipc, "a"))["id"];
  auto batch = [&](const Json& ids, const Json& tags, const std::string& action) {
    return ipc.call("mutate_records_tags", {{"kind", "paste"}, {"recordIds", ids}, {"tagIds", tags}, {"action", action}});
  };
  // p1 is named twice but answered once, at its first position.
  Json added = ok(batch({"p1", "p2", "p1"}, {a}, "add"));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], Json({{"id", "p1"}, {"tagIds", {a}}}));
  EXPECT_EQ(added[1], Json({{"id", "p2"}, {"tagIds", {a}}}));
  EXPECT_EQ(ok(batch({"p1"}, {a}, "add"))[0]["tagIds"], Json::array({a}));  // already there: no change
  // The third record is missing: the first two keep their tags.
  EXPECT_EQ(err_text(batch({"p1", "p2", "zz"}, {a}, "remove")), "未找到粘贴内容记录：zz");
  EXPECT_EQ(ok(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", {"p1", "p2"}}})),
            Json({{"p1", {a}}, {"p2", {a}}}));
  EXPECT_EQ(ok(batch({"p1"}, {a}, "remove"))[0]["tagIds"], Json::array());
  EXPECT_EQ(ok(batch({"p1"}, {a}, "remove"))[0]["tagIds"], Json::array());  // nothing to remove is no error
  // p1 never had the private tag; taking it off is no error either.
  EXPECT_EQ(ok(batch({"p1"}, {"system:private"}, "remove"))[0]["tagIds"], Json::array());
  EXPECT_EQ(ok(batch(Json::array(), {a}, "add")), Json::array());

  // The limit of 200 counts the ids as sent: 201 copies of one id are too many. The second list
  // holds 199 ids and a blank, exactly 200, so it passes the size check and is refused for the
  // blank.
  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back("p1");
  Json blank = Json::array();
  for (int i = 0; i < 199; ++i) blank.push_back("p1");
  blank.push_back(" ");
  struct Refusal {
    Json ids, tags;
    std::string action, text;
  };
  // Tag ids are checked even when the record list is empty, and U+3000 counts as white space.
  // Removing a cleanup suggestion has a refusal text of its own, and the action is case-sensitive.
  const Refusal refusals[] = {
      {many, {a}, "add", "数据格式错误：单次最多处理 200 个记录"},
      {blank, {a}, "add", "数据格式错误：记录 ID 不能为空"},
      {Json::array(), {" "}, "add", "数据格式错误：标签 ID 不能为空"},
      {{"p1"}, {"system:archive"}, "add", "数据格式错误：Archive is a read-only system tag"},
      {{"p1"}, {"system:ai-cleanup"}, "remove",
       "数据格式错误：AI cleanup suggestions require the dedicated AI tool; local users may keep the record or undo the "
       "operation"},
      {{"p1"}, {"\u3000"}, "add", "数据格式错误：标签 ID 不能为空"},
      {{"p1"}, {"tag_none"}, "add", "未找到标签：tag_none"},
      {{"p1"}, {a}, "Add", "标签批量操作 action 必须是 add 或 remove"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(err_text(batch(r.ids, r.tags, r.action)), r.text);
  }
  EXPECT_EQ(err_text(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", {"p1", "zz"}}})),
            "未找到粘贴内容记录：zz");
  // An empty list answers an empty object, yet an unknown kind is refused even with no ids.
  EXPECT_EQ(ok(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", Json::array()}})), Json::object());
  EXPECT_TRUE(err_text(ipc.call("get_records_tag_ids", {{"kind", "pathRef"}, {"recordIds", Json::array()}}))
                  .starts_with("invalid args `kind` for command `get_records_tag_ids`"));
  EXPECT_EQ(ok(batch({"p1"}, {"system:private"}, "add"))[0]["tagIds"], Json::array({"system:private"}));
}

TEST(RecordTags, PendingAiChangeOnALinkNeedsApproval) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 1000, "one");
  IpcSession ipc(home.path());
  const std::string a = ok(create(ipc, "a"))["id"];
  seed.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
            "VALUES('op','t','t','tool','f',1,'done')");
  // The field key ends in the tag's id, which ties the pending change to this one link on p1.
  seed.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,before_json,after_json,sequence) "
            "VALUES('c1','op','paste','p1','tags','tags:" + a + "','null','null',1)");
  Json args = {{"kind", "paste"}, {"recordId", "p1"}, {"tagIds", {a}}};
  EXPECT_NE(err_text(ipc.call("set_record_tags", args)).find("AI_REVIEW_REQUIRED"), std::string::npos);
  // The refused call must not have written the link.
  EXPECT_EQ(ok(ipc.call("get_records_tag_ids", {{"kind", "paste"}, {"recordIds", {"p1"}}}))["p1"], Json::array());
  // The same call passes once it names the pending change.
  args["aiReview"] = {{"changeIds", {"c1"}}};
  EXPECT_EQ(ok(ipc.call("set_record_tags", args)), Json::array({a}));
  args["aiReview"] = {{"changeIds", {"c1"}}, {"other", 1}};
  EXPECT_TRUE(err_text(ipc.call("set_record_tags", args)).starts_with("invalid args `aiReview`"));
  // Sent as raw text because a Json object holds a key only once and could not carry the repeated
  // changeIds.
  EXPECT_EQ(err_text(ipc.call_raw("set_record_tags", R"({"kind":"paste","recordId":"p1","tagIds":[],)"
                                                     R"("aiReview":{"changeIds":[],"changeIds":[]}})")),
            "invalid args `aiReview` for command `set_record_tags`: duplicate field `changeIds`");
}

}  // namespace
}  // namespace tessmark
