// Reviewing AI changes through tessmark-ipc: the history list and detail, the changed-record
// preview, undo newest first that puts every kind of change back exactly, the refusal of an
// undo a later change holds back, confirm, and manual edits over pending AI changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ai_history/ai_writes.h"
#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::AiWrites;
using testing::err_text;
using testing::IpcSession;
using testing::ok;
using testing::SeedStore;
using testing::TempDir;

// Takes AI changes through review from end to end: a Workspace holds the seeded store, AiWrites
// makes operations in it, and an IpcSession on the same home lists, previews, undoes and confirms
// them. Checks read both the replies and, through SeedStore, the rows themselves. A change starts
// out pending and ends up confirmed, undone or superseded by a later write. Undo has to run from
// the newest change of a field back to the oldest, so the order in which operations are written
// matters throughout.
Json record(IpcSession& ipc, const std::string& kind, const std::string& id) {
  return ok(ipc.call("get_content_record", {{"reference", {{"kind", kind}, {"id", id}}}}));
}

Json history(IpcSession& ipc, const Json& filter = Json::object()) {
  return ok(ipc.call("list_ai_operation_history", {{"filter", filter}}));
}

// Hands back the raw reply, since some callers expect a refusal; the ones that expect success wrap
// it in ok.
Json undo(IpcSession& ipc, const std::string& op) {
  return ipc.call("resolve_ai_operation_history", {{"operationIds", {op}}, {"action", "undo"}});
}

// A store with one record of each kind and a tag, and the records' JSON as the harness shows them.
struct Workspace {
  // Members are built in this order and destroyed in reverse: seed opens under home's path, and ai
  // keeps a reference to seed.
  TempDir home;
  SeedStore seed{home.path()};
  AiWrites ai{seed};
  Workspace() {
    seed.ocr("r1", 1000, "old text");
    seed.paste("p1", 1000, "hello");
    seed.path("f1", 1000, "/docs/a.txt");
    seed.exec("INSERT INTO tags(id,name,name_key) VALUES('t1','Work','work')");
  }
};

// What an undo of an OCR text edit changes besides the text: the edit stays reachable as a
// version and the row's version moves on, so readers holding the old one notice.
Json without_revision_facts(Json record) {
  // The record comes in by value, so the caller's reply stays whole. Erasing a key that is absent
  // does nothing.
  for (const char* key : {"rowVersion", "versions", "versionCount", "latestVersionId"}) record["record"].erase(key);
  return record;
}

// Puts the head token of each record's field into one string, sorted by the first three columns so
// that two snapshots can be compared. Equal strings mean the same fields with the same tokens.
std::string heads(SeedStore& seed) {
  return seed.value("SELECT group_concat(kind || '/' || record_id || '/' || field_key || '/' || token, ',') FROM "
                    "(SELECT * FROM ai_field_heads ORDER BY 1, 2, 3)");
}

TEST(AiHistoryReview, EveryKindOfChangeIsListedPreviewedAndUndoneNewestFirst) {
  Workspace w;
  // One row is one operation that should yield exactly one change, reported with this field, kind
  // and record id. op1 and op9 both write r1's text, which sets up the blocked undo further down.
  // op8 runs two inserts, a group and its member, yet counts as one change.
  struct Step {
    std::string op, field, kind, record_id, sql;
  };
  const Step steps[] = {
      {"op1", "text", "ocr", "r1", "UPDATE ocr_records SET result='new text' WHERE id='r1'"},
      {"op2", "tags", "paste", "p1",
       "INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT p.item_pk,t.tag_pk FROM paste_items p,tags t "
       "WHERE p.id='p1' AND t.id='t1'"},
      {"op3", "favorite", "path_ref", "f1",
       "UPDATE path_references SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5) WHERE id='f1'"},
      {"op4", "pin", "paste", "p1",
       "INSERT INTO paste_pins(item_pk,position,pinned_at_ms) SELECT item_pk,3,7 FROM paste_items WHERE id='p1'"},
      {"op5", "group", "paste", "p1",
       "UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.recordGroup',json('{\"id\":\"g1\",\"name\":\"G\"}'))"
       " WHERE id='p1'"},
      {"op6", "archive", "ocr", "r1", "UPDATE ocr_records SET archived_month='2026-01' WHERE id='r1'"},
      {"op7", "record", "paste", "p2",
       "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
       "VALUES('p2','text','made by AI',1,'p2.txt',9)"},
      {"op8", "group", "path_ref", "f1",
       "INSERT INTO content_groups(id,name,created_at_ms) VALUES('cg','Trip',1);"
       "INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES('path_ref','f1','cg',0)"},
      {"op9", "text", "ocr", "r1", "UPDATE ocr_records SET result='newer text' WHERE id='r1'"},
  };
  constexpr std::size_t kSteps = std::size(steps);
  IpcSession ipc(w.home.path());
  // Snapshots from before any AI write; after the undos the records have to equal them.
  const Json before_r1 = record(ipc, "ocr", "r1"), before_p1 = record(ipc, "paste", "p1"),
             before_f1 = record(ipc, "path_ref", "f1");
  // If the call answered null both times, the final comparison would pass without proving
  // anything.
  ASSERT_FALSE(before_r1.is_null());
  const std::string heads_before = heads(w.seed);
  // Each operation gets its own millisecond, 2000 to 2008, so "newest first" has one possible
  // order.
  std::int64_t at = 2000;
  for (const Step& s : steps) w.ai.operation(s.op, at++, s.sql);

  Json list = history(ipc);
  EXPECT_EQ(list["total"], kSteps);
  EXPECT_EQ(list["pendingCount"], kSteps);
  ASSERT_EQ(list["items"].size(), kSteps);
  for (std::size_t i = 0; i < kSteps; ++i) {
    // With nine steps, i = 0 gives steps[8], which is op9, and i = 8 gives steps[0], op1.
    const Step& s = steps[kSteps - 1 - i];  // newest first
    const Json& item = list["items"][i];
    SCOPED_TRACE(s.op);
    EXPECT_EQ(item["id"], s.op);
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["changeCount"], 1);
    ASSERT_EQ(item["changes"].size(), 1u);
    EXPECT_EQ(item["changes"][0]["field"], s.field);
    EXPECT_EQ(item["changes"][0]["recordId"], s.record_id);
    // This holds for op1 too: canUndo stays true while undoBlockedByLater separately reports the
    // newer edit in the way.
    EXPECT_EQ(item["changes"][0]["canUndo"], true);
  }
  // The older text edit is held back by the newer one of another operation.
  EXPECT_EQ(list["items"][kSteps - 1]["undoBlockedByLater"], true);
  EXPECT_EQ(list["items"][0]["undoBlockedByLater"], false);

  Json detail = ok(ipc.call("get_ai_operation_detail", {{"id", "op1"}}));
  // A reference into detail, so detail has to stay alive and unchanged while it is used.
  const Json& text_change = detail["changes"][0];
  EXPECT_EQ(text_change["before"], "old text");
  EXPECT_EQ(text_change["after"], "new text");
  EXPECT_EQ(text_change["undoBlockedByLater"], true);
  // The blocked change still counts as undoable here.
  EXPECT_EQ(detail["undoableChangeCount"], 1);

  // The preview shows the record as it is now, whichever change opened it.
  Json preview = ok(ipc.call("get_ai_history_record", {{"changeId", text_change["id"]}}));
  EXPECT_EQ(preview["text"], "newer text");
  // Opened from op1's change, the preview shows the month set by op6 next to the text set by op9.
  EXPECT_EQ(preview["archiveMonth"], "2026-01");
  EXPECT_EQ(preview["kind"], "ocr");
  // Null means that the whole text fitted into one page.
  EXPECT_EQ(preview["nextOffset"], nullptr);
  Json created = ok(ipc.call("get_ai_history_record", {{"changeId", w.ai.change_of("op7")}}));
  EXPECT_EQ(created["filename"], "p2.txt");
  EXPECT_EQ(created["text"], "made by AI");

  // Out of order: refused, and nothing of the call stays.
  EXPECT_EQ(err_text(undo(ipc, "op1")), "数据格式错误：AI_HISTORY_LATER_CHANGE");
  EXPECT_EQ(w.seed.value("SELECT result FROM ocr_records WHERE id='r1'"), "newer text");
  EXPECT_EQ(history(ipc)["pendingCount"], kSteps);

  // Runs from op9 down to op1. The index is signed because the loop ends at -1, which an unsigned
  // one would wrap past.
  for (int i = static_cast<int>(kSteps) - 1; i >= 0; --i) {
    SCOPED_TRACE(steps[i].op);
    EXPECT_EQ(ok(undo(ipc, steps[i].op))["changed"], 1);
  }
  EXPECT_EQ(record(ipc, "paste", "p1"), before_p1);
  EXPECT_EQ(record(ipc, "path_ref", "f1"), before_f1);
  // r1's text went through two edits and two undos, which leave version entries behind, so the
  // revision facts are taken out on both sides before comparing.
  EXPECT_EQ(without_revision_facts(record(ipc, "ocr", "r1")), without_revision_facts(before_r1));
  // p2 exists only through op7, so undoing that operation removes the record itself.
  EXPECT_EQ(record(ipc, "paste", "p2"), nullptr);
  // Undo restores the head tokens as well as the values.
  EXPECT_EQ(heads(w.seed), heads_before);

  list = history(ipc);
  EXPECT_EQ(list["pendingCount"], 0);
  // Undone operations stay in the list under their new status; they are not deleted.
  for (const Json& item : list["items"]) EXPECT_EQ(item["status"], "undone") << item["id"];
  EXPECT_EQ(ok(ipc.call("get_ai_history_record", {{"changeId", w.ai.change_of("op7")}})), Json({{"exists", false}}));
  // The group that op8 created disappears together with its only member.
  EXPECT_EQ(w.seed.value("SELECT count(*) FROM content_groups"), "0");
  // Already undone: skipped, nothing counted.
  EXPECT_EQ(ok(undo(ipc, "op9"))["changed"], 0);
  std::size_t workspace_events = 0;
  // The comparison adds 1 for a match and 0 otherwise. Eleven undo calls were made above, the
  // first of them refused, and the expected count is 9 + 1 = 10.
  for (const Json& e : ipc.events()) workspace_events += e["event"] == "ai-workspace-changed";
  EXPECT_EQ(workspace_events, kSteps + 1);
}

TEST(AiHistoryReview, ConfirmKeepsTheChangeAndLetsManualEditsThrough) {
  // A manual edit of a field with a pending AI change is refused and changes nothing; once
  // the change is confirmed (or approved in the edit) it goes through.
  struct Case {
    // check_sql reads the edited field straight from the store: ai_value is expected after the
    // refusal, manual_value once the edit has gone through. conflict_target describes the same
    // edit in the form get_ai_edit_conflicts takes.
    std::string name, ai_sql, command;
    Json args;
    std::string field, check_sql, ai_value, manual_value;
    Json conflict_target;
  };
  // The manual edits reverse or replace what the AI did. In the tags row, for instance, an empty
  // tagIds list takes t1 off again, so the count goes from 1 to 0, and the conflict target names
  // t1 as the tag affected.
  const Case cases[] = {
      {"text", "UPDATE ocr_records SET result='ai text' WHERE id='r1'", "save_ocr_text_revision",
       {{"recordId", "r1"}, {"expectedRowVersion", 1}, {"storageRevision", 0}, {"requestId", "m1"}, {"text", "mine"}},
       "text", "SELECT result FROM ocr_records WHERE id='r1'", "ai text", "mine",
       {{"kind", "ocr"}, {"recordIds", {"r1"}}, {"fields", {"text"}}}},
      {"tags", "INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT p.item_pk,t.tag_pk FROM paste_items p,tags t "
               "WHERE p.id='p1' AND t.id='t1'",
       "set_record_tags", {{"kind", "paste"}, {"recordId", "p1"}, {"tagIds", Json::array()}}, "tags",
       "SELECT count(*) FROM paste_item_tags", "1", "0",
       {{"kind", "paste"}, {"recordIds", {"p1"}}, {"fields", {"tags"}}, {"tagIds", {"t1"}}}},
      {"favorite", "UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5) WHERE id='p1'",
       "set_paste_favorite", {{"recordId", "p1"}, {"favorite", false}}, "favorite",
       "SELECT COALESCE(json_extract(unknown_json,'$.favoriteAtMs'),'none') FROM paste_items WHERE id='p1'", "5", "none",
       {{"kind", "paste"}, {"recordIds", {"p1"}}, {"fields", {"favorite"}}, {"favorite", false}}},
      {"archive", "UPDATE ocr_records SET archived_month='2026-01' WHERE id='r1'", "move_archived_history_to_active",
       {{"ids", {"r1"}}}, "archive", "SELECT COALESCE(archived_month,'active') FROM ocr_records WHERE id='r1'",
       "2026-01", "active", {{"kind", "ocr"}, {"recordIds", {"r1"}}, {"fields", {"archive"}}, {"archiveActive", true}}},
  };
  // Two ways past the guard: settle the change first with confirm, or name it in the edit's own
  // aiReview.
  for (bool by_confirm : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (by_confirm ? " confirmed" : " approved"));
      // A new store for each round, since a round leaves both the record and the history changed.
      Workspace w;
      w.ai.operation("op", 2000, c.ai_sql);
      const std::string change = w.ai.change_of("op");
      IpcSession ipc(w.home.path());
      // Asking for conflicts announces an edit without making it. It answers the one pending
      // change under the id the store gave it, labelled with the record's id.
      Json conflicts = ok(ipc.call("get_ai_edit_conflicts", {{"targets", {c.conflict_target}}}));
      EXPECT_EQ(conflicts, Json({{"count", 1}, {"changes", {{{"id", change}, {"label", c.conflict_target["recordIds"][0]},
                                                               {"field", c.field}}}}}));
      // Looks for the code anywhere in the message, so the words around it may vary.
      EXPECT_NE(err_text(ipc.call(c.command, c.args)).find("AI_REVIEW_REQUIRED"), std::string::npos);
      EXPECT_EQ(w.seed.value(c.check_sql), c.ai_value);
      Json args = c.args;
      if (by_confirm) {
        EXPECT_EQ(ok(ipc.call("resolve_ai_operation_history", {{"changeIds", {change}}, {"action", "confirm"}})),
                  Json({{"changed", 1}}));
        Json detail = ok(ipc.call("get_ai_operation_detail", {{"id", "op"}}));
        EXPECT_EQ(detail["status"], "confirmed");
        EXPECT_EQ(detail["pendingChangeCount"], 0);
        EXPECT_EQ(w.seed.value(c.check_sql), c.ai_value);  // confirm keeps the AI's value
        EXPECT_EQ(ok(ipc.call("get_ai_edit_conflicts", {{"targets", {c.conflict_target}}}))["count"], 0);
      } else {
        // The approval lists the pending change by id, and the edit goes through without a
        // separate confirm.
        args["aiReview"] = {{"changeIds", {change}}};
      }
      // On the approved path nothing has confirmed the change, so this write leaves it superseded;
      // on the other path it stays confirmed. Neither keeps the data needed for an undo.
      ok(ipc.call(c.command, args));
      EXPECT_EQ(w.seed.value(c.check_sql), c.manual_value);
      // The manual write overtook the change: it can no longer be undone.
      EXPECT_EQ(w.seed.value("SELECT status || '|' || undo_retained FROM ai_changes"),
                by_confirm ? "confirmed|0" : "superseded|0");
    }
  }
}

TEST(AiHistoryReview, EveryWriterAPageReachesMeetsTheReviewGuard) {
  // The commands by which the user's action changes a field an agent changed and no one
  // reviewed: each is refused and leaves the agent's value, whether it takes a review
  // argument or not.
  struct Writer {
    // args is a function because some arguments depend on the store: it is called after the AI's
    // write, when the row version can be read as it then stands.
    std::string command, ai_sql;
    std::function<Json(SeedStore&)> args;
    std::string check_sql, ai_value;
  };
  // The version is read from the store, so a refusal can't be blamed on a stale row version.
  const auto row_version = [](SeedStore& seed) {
    return std::stoll(seed.value("SELECT row_version FROM ocr_records WHERE id='r1'"));
  };
  const std::string ocr_text = "UPDATE ocr_records SET result='ai text' WHERE id='r1'";
  const std::string text_now = "SELECT result FROM ocr_records WHERE id='r1'";
  const Writer writers[] = {
      {"update_history_record", ocr_text,
       [&](SeedStore& seed) {
         return Json{{"record", {{"id", "r1"}, {"timestamp", 1000}, {"result", "mine"}, {"rowVersion", row_version(seed)}}},
                     {"moveToFront", false}};
       },
       text_now, "ai text"},
      {"save_ocr_text_revision", ocr_text,
       [&](SeedStore& seed) {
         return Json{{"recordId", "r1"}, {"expectedRowVersion", row_version(seed)}, {"storageRevision", 0},
                     {"requestId", "m1"}, {"text", "mine"}};
       },
       text_now, "ai text"},
      {"set_record_tags",
       "INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT p.item_pk,t.tag_pk FROM paste_items p,tags t "
       "WHERE p.id='p1' AND t.id='t1'",
       [](SeedStore&) { return Json{{"kind", "paste"}, {"recordId", "p1"}, {"tagIds", Json::array()}}; },
       "SELECT count(*) FROM paste_item_tags", "1"},
      {"set_paste_favorite", "UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5) WHERE id='p1'",
       [](SeedStore&) { return Json{{"recordId", "p1"}, {"favorite", false}}; },
       "SELECT COALESCE(json_extract(unknown_json,'$.favoriteAtMs'),'none') FROM paste_items WHERE id='p1'", "5"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.command);
    Workspace ws;
    // The AI write comes first, because the arguments built below have to describe the record as
    // that write left it.
    ws.ai.operation("op", 2000, w.ai_sql);
    IpcSession ipc(ws.home.path());
    EXPECT_NE(err_text(ipc.call(w.command, w.args(ws.seed))).find("AI_REVIEW_REQUIRED"), std::string::npos);
    EXPECT_EQ(ws.seed.value(w.check_sql), w.ai_value);
    // A refused edit does not settle the change either: it still waits for review.
    EXPECT_EQ(ws.seed.value("SELECT status FROM ai_changes"), "pending");
  }
}

TEST(AiHistoryReview, UndoTakesWholeBundlesAndRefusesWhatCannotBeUndone) {
  Workspace w;
  // A second paste beside the Workspace's p1, so that the new tag lands on two records.
  w.seed.paste("p2", 1000, "two");
  // One operation creates a tag and puts it on two records: undoing one assignment takes the
  // bundle of that record only; the tag itself goes once nothing uses it.
  w.ai.operation("op", 2000,
                 "INSERT INTO tags(id,name,name_key) VALUES('t2','Later','later');"
                 "INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT p.item_pk,t.tag_pk FROM paste_items p,tags t "
                 "WHERE p.id IN ('p1','p2') AND t.id='t2'");
  IpcSession ipc(w.home.path());
  Json detail = ok(ipc.call("get_ai_operation_detail", {{"id", "op"}}));
  // Three changes: the tag's creation and one assignment each for p1 and p2.
  ASSERT_EQ(detail["changeCount"], 3);
  // The tag was inserted first and is listed first; the kind check below confirms that this is its
  // creation.
  const std::string tag_creation = detail["changes"][0]["id"];
  EXPECT_EQ(detail["changes"][0]["kind"], "tag");
  // The tag is still on records: its creation cannot be undone on its own.
  EXPECT_EQ(err_text(ipc.call("resolve_ai_operation_history", {{"changeIds", {tag_creation}}, {"action", "undo"}})),
            "数据格式错误：AI_HISTORY_CONFLICT");
  // The refusal left the tag where it was.
  EXPECT_EQ(w.seed.value("SELECT count(*) FROM tags WHERE id='t2'"), "1");
  // Undoing the whole operation succeeds where the tag alone did not, since both assignments are
  // taken back along with it.
  EXPECT_EQ(ok(undo(ipc, "op"))["changed"], 3);
  EXPECT_EQ(w.seed.value("SELECT count(*) FROM tags WHERE id='t2'"), "0");
  EXPECT_EQ(w.seed.value("SELECT count(*) FROM paste_item_tags"), "0");

  struct Refusal {
    Json args;
    std::string error;
  };
  // Without any ids the call is invalid. Actions match by case, and "Undo" is rejected before its
  // unknown id "x" is looked up, or the answer would be NOT_FOUND as in the last row.
  const Refusal refusals[] = {
      {{{"action", "undo"}}, "数据格式错误：AI_HISTORY_INVALID"},
      {{{"changeIds", {"x"}}, {"action", "Undo"}}, "数据格式错误：AI_HISTORY_INVALID"},
      {{{"changeIds", {"nope"}}, {"action", "undo"}}, "数据格式错误：AI_HISTORY_NOT_FOUND"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(err_text(ipc.call("resolve_ai_operation_history", r.args)), r.error);
  }
  // A change a system write superseded is no longer undoable.
  w.ai.operation("op2", 3000, "UPDATE paste_items SET text_content='ai' WHERE id='p1'");
  // This write runs outside any AI write context, so it overtakes op2's change instead of adding
  // to the operation.
  w.seed.exec("UPDATE paste_items SET text_content='mine' WHERE id='p1'");
  EXPECT_EQ(err_text(ipc.call("resolve_ai_operation_history",
                              {{"changeIds", {w.ai.change_of("op2")}}, {"action", "undo"}})),
            "数据格式错误：AI_HISTORY_CONFLICT");
  // The refused undo must not put the older text back over the newer write.
  EXPECT_EQ(w.seed.value("SELECT text_content FROM paste_items WHERE id='p1'"), "mine");
}

TEST(AiHistoryReview, PrivateRecordsAreConcealedUnlessRevealed) {
  Workspace w;
  // The user marks the record private after the AI changed it (no AI operation reaches it after).
  w.ai.operation("op", 2000, "UPDATE paste_items SET text_content='secret two' WHERE id='p1'");
  // Tagged after the operation: the history judges privacy by the record's present state, not by
  // its state when the AI wrote.
  w.seed.tag("system:private", "paste_item_tags", "paste_items", "item_pk", "p1");
  IpcSession ipc(w.home.path());
  // Copied, not bound by reference into the list: history returns a temporary that is gone after
  // this line.
  const Json hidden = history(ipc)["items"][0]["changes"][0];
  EXPECT_EQ(hidden["label"], "Private record");
  // The old text is withheld along with the label, as either could give the content away.
  EXPECT_EQ(hidden["before"], nullptr);
  EXPECT_EQ(hidden["privacyState"], "current");
  const Json shown = ok(ipc.call("get_ai_operation_detail", {{"id", "op"}, {"revealPrivate", true}}))["changes"][0];
  // For a paste the recorded value is an object with a text member, while an OCR text change holds
  // a plain string.
  EXPECT_EQ(shown["after"]["text"], "secret two");
  EXPECT_EQ(shown["isPrivate"], true);
  const std::string change = w.ai.change_of("op");
  // Without the reveal flag the preview answers nothing but the concealment, not even the record's
  // kind.
  EXPECT_EQ(ok(ipc.call("get_ai_history_record", {{"changeId", change}})), Json({{"concealed", true}}));
  EXPECT_EQ(ok(ipc.call("get_ai_history_record", {{"changeId", change}, {"revealPrivate", true}}))["text"],
            "secret two");
}

TEST(AiHistoryReview, LongTextsArePagedUnderOneVersion) {
  Workspace w;
  std::string text;
  // Even positions hold a 4-byte character and odd ones a 2-byte character, 27000 bytes in all, so
  // a total of 9000 shows that the paging counts characters.
  for (int i = 0; i < 9000; ++i) text += i % 2 ? "\u00e9" : "\U0001F600";
  w.ai.operation("op", 2000, "UPDATE paste_items SET text_content=" + SeedStore::q(text) + " WHERE id='p1'");
  const std::string change = w.ai.change_of("op");
  IpcSession ipc(w.home.path());
  Json first = ok(ipc.call("get_ai_history_record", {{"changeId", change}}));
  EXPECT_EQ(first["totalCharacters"], 9000);
  // A page holds 4000 characters, so the pages start at 0, 4000 and 8000.
  EXPECT_EQ(first["nextOffset"], 4000);
  const std::string version = first["version"];
  Json last = ok(ipc.call("get_ai_history_record",
                          {{"changeId", change}, {"offset", 8000}, {"expectedVersion", version}}));
  EXPECT_EQ(last["nextOffset"], nullptr);
  // The last page has the remaining 1000 characters, 500 pairs of 4 + 2 bytes: the final 3000
  // bytes of the text. A page cut by bytes would not match.
  EXPECT_EQ(last["text"].get<std::string>(), text.substr(text.size() - 500 * (4 + 2)));
  // The first page needs no version, but this request for offset 1 comes without one and is
  // refused.
  EXPECT_EQ(err_text(ipc.call("get_ai_history_record", {{"changeId", change}, {"offset", 1}})),
            "数据格式错误：AI_HISTORY_INVALID");
  // The filename changes and the text does not, yet the old version stops being valid. Pages read
  // under one version therefore belong to a single state of the record.
  w.seed.exec("UPDATE paste_items SET filename='moved.txt' WHERE id='p1'");
  EXPECT_EQ(err_text(ipc.call("get_ai_history_record",
                              {{"changeId", change}, {"offset", 4000}, {"expectedVersion", version}})),
            "数据格式错误：AI_HISTORY_CONFLICT");
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

TEST(AiHistoryList, FilterIsReadStrictlyAndBoundsArePartOfIt) {
  Workspace w;
  // opA and opB share a millisecond on purpose, which leaves their order to the id.
  w.ai.operation("opA", 2000, "UPDATE paste_items SET text_content='a' WHERE id='p1'");
  w.ai.operation("opB", 2000, "UPDATE paste_items SET text_content='b' WHERE id='p1'");
  w.ai.operation("opC", 3000, "UPDATE path_references SET filename='c.txt' WHERE id='f1'");  // no recorded field
  IpcSession ipc(w.home.path());
  // An answer joins the page's ids and the total with a bar. The total ignores paging: limit 1 at
  // offset 1 lists opB alone and still says 3.
  struct Case {
    std::string filter;  // raw JSON, so repeated keys and nulls can be written
    std::string answer;  // ids in page order and total, or the error text's start
  };
  // Null lifts a time bound, an id list or the limit, but is refused for statuses and offset. An
  // empty operationIds list matches nothing. opC has no recorded change, so it counts as
  // completed. The filter may also be an array of values in fixed order, whose fifth is the limit.
  // Limit runs from 1 to 200 and offset up to 1000000. A well-formed value out of range answers
  // AI_HISTORY_INVALID; a wrong type, an unknown or repeated key, or too many array values fails
  // earlier as invalid args.
  const Case cases[] = {
      {R"({})", "opC,opB,opA|3"},  // same millisecond: descending id
      {R"({"limit":1,"offset":1})", "opB|3"},
      {R"({"offset":9})", "|3"},
      {R"({"fromMs":2001})", "opC|1"},
      {R"({"toMs":2001,"fromMs":null})", "opB,opA|2"},
      {R"({"statuses":["completed"]})", "opC|1"},
      {R"({"statuses":["pending"],"limit":null})", "opB,opA|2"},
      {R"({"operationIds":[]})", "|0"},
      {R"({"operationIds":null})", "opC,opB,opA|3"},
      {R"({"changeIds":["nope"]})", "|0"},
      {R"([null,null,[],0,2])", "opC,opB|3"},
      {R"({"limit":200,"offset":1000000})", "|3"},
      {R"({"limit":0})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"limit":201})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"offset":1000001})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"fromMs":-1})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"fromMs":5,"toMs":5})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"statuses":["Pending"]})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"operationIds":[""]})", "数据格式错误：AI_HISTORY_INVALID"},
      {R"({"statuses":null})", "invalid args `filter`"},
      {R"({"offset":null})", "invalid args `filter`"},
      {R"({"limit":1.5})", "invalid args `filter`"},
      {R"({"limit":1,"limit":2})", "invalid args `filter`"},
      {R"({"Limit":1})", "invalid args `filter`"},
      {R"([null,null,[],0,2,[],null,1])", "invalid args `filter`"},
      {R"("all")", "invalid args `filter`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Json reply = ipc.call_raw("list_ai_operation_history", R"({"filter":)" + c.filter + "}");
    if (reply.contains("err")) {
      // Just the beginning is compared, so the detail that follows "invalid args `filter`" is left
      // open.
      EXPECT_TRUE(err_text(reply).starts_with(c.answer)) << err_text(reply);
      continue;
    }
    std::string ids;
    for (const Json& item : reply["ok"]["items"]) ids += (ids.empty() ? "" : ",") + item["id"].get<std::string>();
    EXPECT_EQ(ids + "|" + std::to_string(reply["ok"]["total"].get<int>()), c.answer);
  }
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

TEST(AiEditConflicts, OnlyPendingChangesThePlannedEditWouldTouch) {
  Workspace w;
  // p1 is a favorite before the AI touches it, so the AI's write changes the time from 3 to 5 and
  // not whether it is one.
  w.seed.exec("INSERT INTO tags(id,name,name_key) VALUES('t2','Home','home');"
              "UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',3) WHERE id='p1'");
  // One operation, four changes: text, favorite, and one for each of the two tags.
  w.ai.operation("op", 2000,
                 "UPDATE paste_items SET text_content='ai' WHERE id='p1';"
                 "UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5) WHERE id='p1';"
                 "INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT p.item_pk,t.tag_pk FROM paste_items p,tags t "
                 "WHERE p.id='p1' AND t.id IN ('t1','t2')");
  // p2 is created whole by the AI, which is recorded as a single change of the field "record".
  w.ai.operation("made", 3000,
                 "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
                 "VALUES('p2','text','new',1,'p2.txt',9)",
                 "add_paste_text");
  IpcSession ipc(w.home.path());
  // Change ids are made by the store, so the cases name fields and this map translates the ids in
  // an answer.
  std::map<std::string, std::string> field_of;  // change id -> field and tag, as the cases name them
  const std::string seed_ids = w.seed.value(
      "SELECT group_concat(id || '=' || CASE WHEN field='tags' THEN field_key ELSE field END, ';') FROM ai_changes");
  // Splits "id=name;id=name" at the semicolons. After the last pair find returns npos, min turns
  // that into the string's length, and at = end + 1 then lies past the end and stops the loop.
  for (std::size_t at = 0; at < seed_ids.size();) {
    const std::size_t end = std::min(seed_ids.find(';', at), seed_ids.size());
    const std::string pair = seed_ids.substr(at, end - at);
    field_of[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    at = end + 1;
  }
  struct Case {
    std::string name;
    Json targets;
    std::string found;  // the conflicting changes by field, in answer order
  };
  // The braces make this an array with one id, as recordIds requires, and not a string.
  const Json p1 = {"p1"};
  // Setting favorite on a record that already is one changes nothing and so conflicts with
  // nothing. Leaving tagIds out means any tag, while an empty list means none. Naming a record
  // twice, across targets or within one, still reports a change once. Any planned edit of p2 would
  // meet its creation: the favorite case finds the "record" change although no favorite change
  // exists.
  const Case cases[] = {
      {"nothing planned", Json::array(), ""},
      {"no fields", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", Json::array()}}}, ""},
      {"text", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"text"}}}}, "text"},
      {"favorite already set", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"favorite"}}, {"favorite", true}}}, ""},
      {"favorite cleared", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"favorite"}}, {"favorite", false}}},
       "favorite"},
      {"text and favorite already set",
       {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"text", "favorite"}}, {"favorite", true}}}, "text"},
      {"one tag", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"tags"}}, {"tagIds", {"t2"}}}}, "tags:t2"},
      {"no tag named", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"tags"}}, {"tagIds", Json::array()}}}, ""},
      {"any tag", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"tags"}}}}, "tags:t1,tags:t2"},
      {"whole record", {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"record"}}}},
       "text,favorite,tags:t1,tags:t2"},
      {"same record twice",
       {{{"kind", "paste"}, {"recordIds", p1}, {"fields", {"text"}}},
        {{"kind", "paste"}, {"recordIds", {"p1", "p1"}}, {"fields", {"text", "tags"}}}},
       "text,tags:t1,tags:t2"},
      {"created record", {{{"kind", "paste"}, {"recordIds", {"p2"}}, {"fields", {"favorite"}}}}, "record"},
      {"missing record", {{{"kind", "ocr"}, {"recordIds", {"nope"}}, {"fields", {"archive"}}, {"archiveActive", true}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = ok(ipc.call("get_ai_edit_conflicts", {{"targets", c.targets}}));
    std::string found;
    for (const Json& entry : answer["changes"])
      found += (found.empty() ? "" : ",") + field_of[entry["id"].get<std::string>()];
    EXPECT_EQ(found, c.found);
    // The count has to agree with the list, also when both are empty.
    EXPECT_EQ(answer["count"], answer["changes"].size());
  }
  // The targets are empty, so their number alone causes the refusal.
  Json too_many = Json::array();
  for (int i = 0; i < 1001; ++i) too_many.push_back({{"kind", "ocr"}, {"recordIds", Json::array()}, {"fields", Json::array()}});
  EXPECT_EQ(err_text(ipc.call("get_ai_edit_conflicts", {{"targets", too_many}})), "数据格式错误：AI_HISTORY_INVALID");
  // Index 1000 is the last of 1001 entries; without it exactly 1000 remain, and those are
  // accepted.
  too_many.erase(1000);
  EXPECT_EQ(ok(ipc.call("get_ai_edit_conflicts", {{"targets", too_many}}))["count"], 0);
  // The kind is spelled path_ref, so this variant is refused while the arguments are being read.
  EXPECT_TRUE(err_text(ipc.call("get_ai_edit_conflicts", {{"targets", {{{"kind", "pathRef"}, {"recordIds", p1},
                                                                        {"fields", Json::array()}}}}}))
                  .starts_with("invalid args `targets`"));
  // A target has to be an object. The array form that the history filter accepts is refused here.
  EXPECT_TRUE(err_text(ipc.call("get_ai_edit_conflicts", {{"targets", {{"paste", p1, Json::array()}}}}))
                  .starts_with("invalid args `targets`"));
}

}  // namespace
}  // namespace tessmark
