// History unpins and their undo: through tessmark-ipc the merge of restored pins, the
// retention pass and its exact reversal, guards, spent and pushed-out tokens; with the clock
// passed in, the five-minute lifetime of a receipt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "pins/pin_test_support.h"
#include "pins/pins.h"
#include "support/clock.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::Pins;
using testing::pins_of;
using testing::SeedStore;
using testing::TempDir;

// One value of the store, read through a connection of the test's own ("NULL" for null).
std::string scalar(const SeedStore& seed, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((seed.data_dir() + "/pix_hub.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // This value remains both when the statement cannot be prepared and when it finds nothing, which
  // keeps either case apart from a stored null.
  std::string out = "no row";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Loads the complete settings, replaces the given keys and saves the whole object, so the other
// settings keep their values. A failed ASSERT leaves only this helper; the calling test goes on.
void change_settings(IpcSession& ipc, const Json& changes) {
  Json next = ipc.call("load_settings")["ok"];
  for (const auto& [k, v] : changes.items()) next[k] = v;
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", next}}).contains("ok"));
}

Json unpin(IpcSession& ipc, const std::string& kind, const std::vector<std::string>& ids) {
  return ipc.call("unpin_history_records", {{"kind", kind}, {"recordIds", ids}});
}

TEST(UnpinUndo, RestoredPinsReturnBetweenTheirOldNeighbours) {
  TempDir home;
  SeedStore seed(home.path());
  const std::int64_t now = unix_now_ms();
  for (const char* id : {"A", "B", "C", "D", "X"}) seed.paste(id, now, id);
  int position = 3;
  // A, B, C, D get positions 3, 2, 1, 0, and X stays unpinned for later.
  for (const char* id : {"A", "B", "C", "D"}) seed.pin("paste_pins", "paste_items", "item_pk", id, position--);
  IpcSession ipc(home.path());
  Json answer = unpin(ipc, "paste", {"D", "zz", "B"})["ok"];
  // The answer names only ids that really lost a pin, in the order of the request: zz is dropped,
  // and D stays ahead of B.
  EXPECT_EQ(answer["recordIds"], Json({"D", "B"}));
  EXPECT_EQ(pins_of(answer["previousPins"]), (Pins{{"A", 3}, {"B", 2}, {"C", 1}, {"D", 0}}));
  // The remaining pins keep their positions 3 and 1; an unpin does not close the gaps.
  EXPECT_EQ(pins_of(answer["pins"]), (Pins{{"A", 3}, {"C", 1}}));
  EXPECT_EQ(answer["archivedCount"], 0);
  const std::string token = answer["undoToken"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  // A pin made since stays where it is.
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "X"}, {"pinned", true}}).contains("ok"));
  // The id 3 belongs to the third call of this session. Pinning X had renumbered the list to X 2,
  // A 1, C 0, so old positions cannot simply be written back. The undo merges B and D between
  // their former neighbours and numbers all five again, from X at 4 to D at 0.
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", token}}), (Json{{"id", 3}, {"ok", nullptr}}));
  EXPECT_EQ(pins_of(ipc.call("query_record_pins", {{"kind", "paste"}})["ok"]),
            (Pins{{"X", 4}, {"A", 3}, {"B", 2}, {"C", 1}, {"D", 0}}));
  // A token works once. A spent token and one that was never issued get the same message.
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", token}})["err"], "数据格式错误：本次置顶撤销已失效");
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", "0123"}})["err"], "数据格式错误：本次置顶撤销已失效");

  // Nothing pinned among the ids: no receipt, no pass.
  Json nothing = unpin(ipc, "paste", {"zz"})["ok"];
  EXPECT_EQ(nothing["undoToken"], nullptr);
  EXPECT_EQ(nothing["recordIds"], Json::array());
  EXPECT_EQ(nothing["pins"], nothing["previousPins"]);
  struct Case {
    const char* what;
    std::string kind;
    std::vector<std::string> ids;
    std::string err;
  };
  // All three are refused before anything is unpinned; even one repeated id rejects the whole
  // selection.
  const Case cases[] = {
      {"unknown kind", "OCR", {"A"}, "数据格式错误：不支持的标签记录类型：OCR"},
      {"empty", "paste", {}, "数据格式错误：content_selection_invalid"},
      {"an id twice", "paste", {"A", "A"}, "数据格式错误：content_selection_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unpin(ipc, c.kind, c.ids)["err"], c.err);
  }
}

TEST(UnpinUndo, TheRetentionPassArchivesAndTheUndoPutsEverythingBack) {
  TempDir home;
  SeedStore seed(home.path());
  const std::int64_t now = unix_now_ms();
  // Newest first: p4, p3, then the pinned p2 and p1; the rule keeps two unpinned records.
  for (int i = 1; i <= 4; ++i) seed.paste("p" + std::to_string(i), now - 10000 + i, "text");
  // o1 is older than o2 and exceeds the limit of one set below. It would be archived if the pass
  // after a paste unpin also covered this kind.
  seed.ocr("o1", now - 20000, "another kind, past its own limit");
  seed.ocr("o2", now - 10000, "another kind, newest");
  seed.pin("paste_pins", "paste_items", "item_pk", "p1", 1);
  seed.pin("paste_pins", "paste_items", "item_pk", "p2", 0);
  IpcSession ipc(home.path());
  change_settings(ipc, {{"history_retention_mode", "archive"},
                        {"enable_text_paste_history_limit", true},
                        {"text_paste_history_limit", 2},
                        {"enable_max_history_count", true},
                        {"max_history_count", 1}});
  // Read before the first unpin, as the reference for the undo. quote() turns a null into text;
  // without it, joining with || would make the whole value null.
  const std::string activity_before =
      scalar(seed, "SELECT quote(restored_at_ms) || ',' || restore_order FROM record_activity WHERE record_id='p1'");
  Json answer = unpin(ipc, "paste", {"p1"})["ok"];
  // Once p1 loses its pin, the unpinned records are p4, p3 and p1. The limit keeps the two newest,
  // so p1 is archived, while p2 is spared by its pin.
  EXPECT_EQ(answer["archivedCount"], 1);
  EXPECT_EQ(pins_of(answer["pins"]), (Pins{{"p2", 0}}));
  EXPECT_NE(scalar(seed, "SELECT archived_month FROM paste_items WHERE id='p1'"), "NULL");
  EXPECT_EQ(scalar(seed, "SELECT archived_month FROM ocr_records WHERE id='o1'"), "NULL");  // only this kind
  const std::string token = answer["undoToken"];

  // A hand pin of the unpinned record changes its guard: refused, and refused again.
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "p1"}, {"pinned", true}}).contains("ok"));
  // The second attempt gets the guard message again and not the one for a spent token, so a
  // refused undo does not use up the receipt.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", token}})["err"],
              "数据格式错误：记录的置顶、归档或组合已变化，无法撤销旧操作");

  // A fresh unpin, undone: archive state and activity as they were, pins in their old order.
  Json again = unpin(ipc, "paste", {"p1"})["ok"];
  ASSERT_EQ(again["archivedCount"], 0);  // archived already: the pass does not run
  // These two statements put p1 back into its state before the first unpin, so that the next unpin
  // has something to archive and the saved activity value is valid again.
  seed.exec("UPDATE paste_items SET archived_month = NULL WHERE id = 'p1'");
  seed.exec("UPDATE record_activity SET restored_at_ms = NULL, restore_order = 0 WHERE record_id = 'p1'");
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "p1"}, {"pinned", true}}).contains("ok"));
  ASSERT_TRUE(ipc.call("reorder_record_pins", {{"kind", "paste"}, {"scope", "history"}, {"recordIds", {"p1", "p2"}}})
                  .contains("ok"));
  Json third = unpin(ipc, "paste", {"p1"})["ok"];
  ASSERT_EQ(third["archivedCount"], 1);
  // Undoing has to reverse both parts of the unpin: the lost pin, and the archiving with its trace
  // in record_activity. The checks below look at each.
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", third["undoToken"]}})["ok"], nullptr);
  EXPECT_EQ(scalar(seed, "SELECT archived_month FROM paste_items WHERE id='p1'"), "NULL");
  EXPECT_EQ(scalar(seed, "SELECT quote(restored_at_ms) || ',' || restore_order FROM record_activity WHERE record_id='p1'"),
            activity_before);
  EXPECT_EQ(pins_of(ipc.call("query_record_pins", {{"kind", "paste"}})["ok"]), (Pins{{"p1", 1}, {"p2", 0}}));

  // A record gone since its unpin cannot be guarded.
  Json fourth = unpin(ipc, "paste", {"p2"})["ok"];
  // The row is really deleted here, not only marked. The undo then answers with a message
  // different from the one for a changed record.
  seed.exec("DELETE FROM paste_items WHERE id = 'p2'");
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", fourth["undoToken"]}})["err"],
            "数据格式错误：置顶记录已变化，无法撤销");
}

TEST(UnpinUndo, GroupUnpinAndTheHundredNewestReceipts) {
  TempDir home;
  SeedStore seed(home.path());
  const std::int64_t now = unix_now_ms();
  for (const char* id : {"a", "b", "c"}) seed.ocr(id, now, id);
  seed.group("g1", "Trip", std::nullopt, {{"ocr", "a"}, {"ocr", "b"}});
  // Only b is pinned, so the group holds one member with a pin and one without.
  seed.pin("history_pins", "ocr_records", "record_pk", "b", 0);
  IpcSession ipc(home.path());
  auto group_unpin = [&](const std::vector<std::string>& ids) {
    return ipc.call("unpin_history_records", {{"kind", "ocr"}, {"recordIds", ids}, {"groupId", "g1"}});
  };
  // The ids must match the members in the group's own order; the same two ids reversed count as a
  // changed group.
  EXPECT_EQ(group_unpin({"b", "a"})["err"], "数据格式错误：image_group_members_changed");
  Json answer = group_unpin({"a", "b"})["ok"];
  // A group unpin names all members, although only b had a pin. The plain unpin names just the
  // records that lost one.
  EXPECT_EQ(answer["recordIds"], Json({"a", "b"}));
  EXPECT_TRUE(answer["undoToken"].is_string());
  Json none = group_unpin({"a", "b"})["ok"];
  EXPECT_EQ(none["recordIds"], Json({"a", "b"}));
  // With no pin left in the group there is nothing to undo, so no receipt is made, but the members
  // are still listed.
  EXPECT_EQ(none["undoToken"], nullptr);

  std::vector<std::string> tokens;
  // Each round pins c again, because an unpin without a pin gives no token. With the group's
  // receipt this makes 102, of which the newest 100 are kept: the group's and tokens[0] fall out,
  // and tokens[100] still works.
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "ocr"}, {"recordId", "c"}, {"pinned", true}}).contains("ok"));
    tokens.push_back(unpin(ipc, "ocr", {"c"})["ok"]["undoToken"]);
  }
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", answer["undoToken"]}})["err"],
            "数据格式错误：本次置顶撤销已失效");
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", tokens[0]}})["err"], "数据格式错误：本次置顶撤销已失效");
  EXPECT_EQ(ipc.call("undo_history_unpin", {{"undoToken", tokens[100]}})["ok"], nullptr);
  // Only the pin of c returns. The pin of b went with the group's receipt and stays lost.
  EXPECT_EQ(pins_of(ipc.call("query_record_pins", {{"kind", "ocr"}})["ok"]), (Pins{{"c", 0}}));
}

TEST(UnpinUndo, AReceiptLivesFiveMinutes) {
  TempDir home;
  SeedStore seed(home.path());
  // Two records are needed because an undo spends its receipt: one tests the last valid moment,
  // the other the first one too late.
  for (const char* id : {"a", "b"}) {
    seed.path(id, 1000, std::string("/home/u/") + id);
    seed.pin("path_reference_pins", "path_references", "path_ref_pk", id, 0);
  }
  auto store = storage::open_record_store(seed.data_dir());
  ASSERT_TRUE(store) << store.error().display();
  const std::int64_t t = 1'700'000'000'000;
  const storage::RetentionPolicy keep;
  // Both receipts are made at the same t, so the two undos below differ only in the time that has
  // passed.
  auto first = pins::unpin_history_apply(**store, keep, "path_ref", {"a"}, std::nullopt, t);
  auto second = pins::unpin_history_apply(**store, keep, "path_ref", {"b"}, std::nullopt, t);
  ASSERT_TRUE(first && second);
  // Five minutes are 300000 ms. An undo at exactly that age is still accepted, and one millisecond
  // more is refused with the message also used for spent tokens.
  EXPECT_TRUE(pins::unpin_undo_apply(**store, *first->undo_token, t + 300000));
  auto late = pins::unpin_undo_apply(**store, *second->undo_token, t + 300001);
  // Must hold before error() is read in the next line, hence ASSERT and not EXPECT.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "数据格式错误：本次置顶撤销已失效");
}

}  // namespace
}  // namespace tessmark
