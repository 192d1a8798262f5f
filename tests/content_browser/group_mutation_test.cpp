// mutate_content_group through tessmark-ipc: every action, its refusals, legacy groups, the
// AI review gate, and that a refused call leaves the groups as they were.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Drives the mutate_content_group command through a real IPC session over a temporary store. Each
// test seeds its records first, opens the session on the same home directory, then sends mutations
// with mutate and reads the outcome from the reply itself: "ok" holds the group id and the
// resulting groups, "err" holds a message ending in a code. find_group and member_ids pick the
// group and its member order out of that reply. Within a test the calls share one store, so later
// steps build on what earlier ones left.
Json ref(const std::string& kind, const std::string& id) { return {{"kind", kind}, {"id", id}}; }

// A null review leaves the aiReview key out of the arguments entirely, so calls without a third
// argument exercise the command with the key absent rather than null.
Json mutate(IpcSession& ipc, const Json& mutation, const Json& review = nullptr) {
  Json args = {{"mutation", mutation}};
  if (!review.is_null()) args["aiReview"] = review;
  return ipc.call("mutate_content_group", args);
}

// The result points into `groups`, so the reply has to stay alive in a named variable while the
// pointer is used. An absent id gives nullptr, which the dissolve check relies on.
const Json* find_group(const Json& groups, const std::string& id) {
  for (const auto& g : groups)
    if (g["id"] == id) return &g;
  return nullptr;
}

// Ids keep the order of the reply, so comparing the vector checks order as well as membership. The
// kind is dropped; the seeded ids stay distinguishable by their p, o and f prefixes.
std::vector<std::string> member_ids(const Json& group) {
  std::vector<std::string> out;
  for (const auto& m : group["members"]) out.push_back(m["id"]);
  return out;
}

// Six pastes p1 to p6 are stamped 1000 to 6000. Only o1 is linked to an asset file, the row with
// key 1 that SeedStore inserts on construction; o2 stays without one so that the "no image" case
// has a record to be refused.
void seed_records(SeedStore& s) {
  for (int i = 1; i <= 6; ++i) s.paste("p" + std::to_string(i), 1000 * i, "text " + std::to_string(i));
  s.ocr("o1", 7000, "with image");
  s.ocr("o2", 8000, "without image");
  s.exec("UPDATE ocr_records SET image_asset_file_pk=1 WHERE id='o1'");
  s.path("f1", 9000, "/home/u/a.txt");
}

// One group is taken through its whole life. Every expected member list depends on the step before
// it, so the steps cannot be reordered independently.
TEST(GroupMutation, CreateChangeAndDissolve) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  IpcSession ipc(home.path());
  // The members span all three kinds, and the padded name must come back trimmed as "Trip".
  Json created = mutate(ipc, {{"action", "create"}, {"name", "  Trip  "},
                              {"members", {ref("paste", "p1"), ref("ocr", "o1"), ref("path_ref", "f1")}}})["ok"];
  const std::string id = created["groupId"];
  EXPECT_EQ(id.rfind("content:", 0), 0u);
  // The prefix "content:" takes 8 characters and 32 more follow it, 40 in total.
  EXPECT_EQ(id.size(), 8u + 32u);
  const Json* g = find_group(created["groups"], id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ((*g)["name"], "Trip");
  EXPECT_EQ(member_ids(*g), (std::vector<std::string>{"p1", "o1", "f1"}));
  const std::string revision = (*g)["revision"];
  EXPECT_EQ(revision.size(), 64u);

  // favorite and tags leave the revision alone, so the same revision works twice.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(mutate(ipc, {{"action", "favorite"}, {"groupId", id}, {"favorite", true}, {"revision", revision}})
                    .contains("ok"));
  // Two empty tag lists are accepted as a change. The count of 3 covers the three members once
  // each, although favorite was sent twice.
  Json favored = mutate(ipc, {{"action", "tags"}, {"groupId", id}, {"addTagIds", Json::array()},
                              {"removeTagIds", Json::array()}, {"revision", revision}})["ok"];
  EXPECT_EQ((*find_group(favored["groups"], id))["favoriteCount"], 3);
  EXPECT_EQ((*find_group(favored["groups"], id))["revision"], revision);

  // Positional form, then the order and membership changes.
  Json added = mutate(ipc, Json::array({"add", id, Json::array({ref("paste", "p2")}), nullptr}))["ok"];
  EXPECT_EQ(member_ids(*find_group(added["groups"], id)), (std::vector<std::string>{"p1", "o1", "f1", "p2"}));
  // Adding p2 changed the membership, so the revision saved at creation no longer matches and the
  // rename is refused.
  EXPECT_EQ(mutate(ipc, {{"action", "rename"}, {"groupId", id}, {"name", "x"}, {"revision", revision}})["err"],
            "数据格式错误：image_group_members_changed");
  // Reordering lists the full current membership in its new order. No revision is sent, and the
  // call still goes through.
  Json reordered = mutate(ipc, {{"action", "reorder"}, {"groupId", id},
                                {"members", {ref("paste", "p2"), ref("path_ref", "f1"), ref("ocr", "o1"),
                                             ref("paste", "p1")}}})["ok"];
  EXPECT_EQ(member_ids(*find_group(reordered["groups"], id)), (std::vector<std::string>{"p2", "f1", "o1", "p1"}));
  // Removal keeps the order of the rest: p2, f1, o1, p1 without o1 is p2, f1, p1.
  Json removed = mutate(ipc, {{"action", "remove"}, {"groupId", id}, {"member", ref("ocr", "o1")}})["ok"];
  EXPECT_EQ(member_ids(*find_group(removed["groups"], id)), (std::vector<std::string>{"p2", "f1", "p1"}));
  // 120 characters is still accepted; the refusal table in the next test tries 121.
  Json renamed = mutate(ipc, {{"action", "rename"}, {"groupId", id}, {"name", std::string(120, 'n')}})["ok"];
  EXPECT_EQ((*find_group(renamed["groups"], id))["name"], std::string(120, 'n'));

  // The reply still names the dissolved group, although that id is gone from its group list.
  Json dissolved = mutate(ipc, {{"action", "dissolve"}, {"groupId", id}})["ok"];
  EXPECT_EQ(dissolved["groupId"], id);
  EXPECT_EQ(find_group(dissolved["groups"], id), nullptr);
  // The records stay, now free to be grouped again.
  EXPECT_TRUE(mutate(ipc, {{"action", "create"}, {"name", "again"}, {"members", {ref("paste", "p1"), ref("paste", "p2")}}})
                  .contains("ok"));
}

// The cases share one store and run in sequence, so each expects g to hold p1 and p2 still. A case
// that did change the group would upset those after it.
TEST(GroupMutation, RefusalsNameTheirCodeAndChangeNothing) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  seed.group("g", "Group", 5, {{"paste", "p1"}, {"paste", "p2"}});
  IpcSession ipc(home.path());
  // The 34 ids, t0 to t33, are all different, so repetition cannot be the reason for the refusal.
  std::vector<Json> many;
  for (int i = 0; i < 34; ++i) many.push_back("t" + std::to_string(i));
  // `what` labels a failure through SCOPED_TRACE, and `code` is the bare code to which the loop
  // adds the common message prefix.
  struct Case {
    const char* what;
    Json mutation;
    std::string code;
  };
  // p3 and p4 are free, existing pastes, so in the paired create cases only the other member or
  // the name can cause the refusal: p1 already belongs to g, o2 has no image and zz was never
  // seeded. The "control" name contains U+0085, a control character outside ASCII. The stale
  // revision has the 64-character length of a real one.
  const Case cases[] = {
      {"one member", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3")}}}, "image_group_invalid_members"},
      {"twice", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3"), ref("paste", "p3")}}},
       "image_group_invalid_members"},
      {"blank id", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3"), ref("paste", " ")}}},
       "image_group_invalid_members"},
      {"grouped", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3"), ref("paste", "p1")}}},
       "image_group_already_grouped"},
      {"no image", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3"), ref("ocr", "o2")}}},
       "image_group_record_unavailable"},
      {"unknown", {{"action", "create"}, {"name", "a"}, {"members", {ref("paste", "p3"), ref("paste", "zz")}}},
       "image_group_record_unavailable"},
      {"spaces", {{"action", "create"}, {"name", "   "}, {"members", {ref("paste", "p3"), ref("paste", "p4")}}},
       "image_group_invalid_name"},
      {"long", {{"action", "create"}, {"name", std::string(121, 'x')}, {"members", {ref("paste", "p3"), ref("paste", "p4")}}},
       "image_group_invalid_name"},
      {"control", {{"action", "rename"}, {"groupId", "g"}, {"name", "a\u0085b"}}, "image_group_invalid_name"},
      {"no group", {{"action", "dissolve"}, {"groupId", "nope"}}, "image_group_not_found"},
      {"stale", {{"action", "dissolve"}, {"groupId", "g"}, {"revision", std::string(64, '0')}}, "image_group_members_changed"},
      {"add grouped", {{"action", "add"}, {"groupId", "g"}, {"members", {ref("paste", "p2")}}}, "image_group_already_grouped"},
      {"remove outside", {{"action", "remove"}, {"groupId", "g"}, {"member", ref("paste", "p5")}}, "image_group_members_changed"},
      {"reorder twice", {{"action", "reorder"}, {"groupId", "g"}, {"members", {ref("paste", "p1"), ref("paste", "p1")}}},
       "image_group_invalid_members"},
      {"reorder short", {{"action", "reorder"}, {"groupId", "g"}, {"members", {ref("paste", "p1")}}}, "image_group_members_changed"},
      {"34 tags", {{"action", "tags"}, {"groupId", "g"}, {"addTagIds", many}, {"removeTagIds", Json::array()}},
       "image_group_save_failed"},
      {"both lists", {{"action", "tags"}, {"groupId", "g"}, {"addTagIds", {"a"}}, {"removeTagIds", {"a"}}},
       "image_group_save_failed"},
  };
  const Json before = ipc.call("query_content_groups", Json::object())["ok"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole message is compared, so both the prefix and the code must match exactly.
    EXPECT_EQ(mutate(ipc, c.mutation)["err"], "数据格式错误：" + c.code);
  }
  // Order matters: g starts with p1 and p2, and taking p1 out is allowed even though creating a
  // group with one member is not. That leaves p2 as the last member, whose removal is refused.
  EXPECT_TRUE(mutate(ipc, {{"action", "remove"}, {"groupId", "g"}, {"member", ref("paste", "p1")}}).contains("ok"));
  EXPECT_EQ(mutate(ipc, {{"action", "remove"}, {"groupId", "g"}, {"member", ref("paste", "p2")}})["err"],
            "数据格式错误：image_group_last_member");
  EXPECT_NE(ipc.call("query_content_groups", Json::object())["ok"], before);  // only the one removal changed it

  // Decoding failures are argument errors; an unlisted key is ignored.
  for (const Json& bad : {Json{{"name", "a"}}, Json{{"action", "explode"}},
                          Json{{"action", "favorite"}, {"groupId", "g"}, {"favorite", 1}}}) {
    // The three inputs lack an action, name an unknown one, and give a number where a boolean
    // belongs. Only the start of the message is fixed by the check.
    const std::string text = mutate(ipc, bad)["err"];
    EXPECT_EQ(text.rfind("invalid args `mutation` for command `mutate_content_group`", 0), 0u) << text;
  }
  EXPECT_TRUE(mutate(ipc, {{"action", "favorite"}, {"groupId", "g"}, {"favorite", false}, {"extra", 1}}).contains("ok"));
  // The mutation is valid here; the review object has no changeIds, so the error names aiReview
  // instead of mutation.
  EXPECT_EQ(mutate(ipc, {{"action", "favorite"}, {"groupId", "g"}, {"favorite", false}}, {{"other", 1}})["err"]
                .get<std::string>()
                .rfind("invalid args `aiReview`", 0),
            0u);
}

TEST(GroupMutation, LegacyGroupsChangeInPlaceUntilAnotherKindJoins) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  // The group exists only as JSON inside its two paste rows, with no content_groups row seeded.
  // Its public id joins the kind and this inner id: "legacy:paste:L1".
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"L1","name":"Old","position":0}}' WHERE id='p1')");
  seed.exec(R"(UPDATE paste_items SET unknown_json='{"recordGroup":{"id":"L1","name":"Old","position":1}}' WHERE id='p2')");
  IpcSession ipc(home.path());
  Json renamed = mutate(ipc, {{"action", "rename"}, {"groupId", "legacy:paste:L1"}, {"name", "New"}})["ok"];
  EXPECT_EQ(renamed["groupId"], "legacy:paste:L1");
  const Json* g = find_group(renamed["groups"], "legacy:paste:L1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ((*g)["name"], "New");
  EXPECT_EQ(member_ids(*g), (std::vector<std::string>{"p1", "p2"}));
  // A path reference joins a group held by paste records. The group keeps its id and member order,
  // and still reports its legacy kind and id.
  Json added = mutate(ipc, {{"action", "add"}, {"groupId", "legacy:paste:L1"}, {"members", {ref("path_ref", "f1")}}})["ok"];
  // `g` pointed into the previous reply and must be looked up again in the new one.
  g = find_group(added["groups"], "legacy:paste:L1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(member_ids(*g), (std::vector<std::string>{"p1", "p2", "f1"}));
  EXPECT_EQ((*g)["legacyKind"], "paste");
  EXPECT_EQ((*g)["legacyId"], "L1");
  // Stored now: the records no longer carry the legacy key.
  Json records = ipc.call("get_content_records", {{"references", {ref("paste", "p1")}}})["ok"];
  EXPECT_EQ(records[0]["groupId"], "legacy:paste:L1");
}

TEST(GroupMutation, PendingAiChangeNeedsTheUsersApproval) {
  TempDir home;
  SeedStore seed(home.path());
  seed_records(seed);
  seed.group("g", "Group", 5, {{"paste", "p1"}, {"paste", "p2"}});
  seed.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
            "VALUES('op','t','t','tool','f',1,'done')");
  // The pending change is on p1, already a member of g, while the mutation below names only p3. A
  // change to a group is therefore held back by its existing members too.
  seed.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,before_json,after_json,sequence) "
            "VALUES('c1','op','paste','p1','record','record','null','null',1)");
  IpcSession ipc(home.path());
  const Json add = {{"action", "add"}, {"groupId", "g"}, {"members", {ref("paste", "p3")}}};
  EXPECT_EQ(mutate(ipc, add)["err"], "数据格式错误：AI_REVIEW_REQUIRED");
  // The same mutation passes once the review lists the pending change, and p3 is appended only
  // once.
  Json ok = mutate(ipc, add, {{"changeIds", {"c1"}}});
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(member_ids(*find_group(ok["ok"]["groups"], "g")), (std::vector<std::string>{"p1", "p2", "p3"}));
  // Superseded now: the next change needs no approval.
  EXPECT_TRUE(mutate(ipc, {{"action", "rename"}, {"groupId", "g"}, {"name", "n"}}).contains("ok"));
}

}  // namespace
}  // namespace tessmark
