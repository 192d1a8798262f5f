// Display indices of chosen records through tessmark-ipc: the same numbers the pinned-first
// page shows, one per display unit, under the list's filters, without paging.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Seeds one small store, then asks for display indices by record id over IPC and checks them
// against the pinned-first page and against numbers worked out by hand. Units count up from the
// oldest, and pinned units have a count of their own, so each filter renumbers the records it
// leaves. The last calls cover empty, missing and mistyped arguments.
TEST(DisplayIndices, AgreeWithThePageAndCountUnitsPerSection) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("a", 1000, "alpha");
  seed.ocr("b", 2000, "beta");
  seed.ocr("c", 3000, "gamma");
  seed.ocr("d", 4000, "delta");
  seed.ocr("old", 500, "archived", "2024-01");
  seed.ocr("e", 5000, "epsilon");
  seed.group("g", "G", std::nullopt, {{"ocr", "c"}, {"ocr", "d"}});
  seed.pin("history_pins", "ocr_records", "record_pk", "b", 1);
  seed.tag("work", "ocr_record_tags", "ocr_records", "record_pk", "a");
  seed.tag("work", "ocr_record_tags", "ocr_records", "record_pk", "e");
  IpcSession ipc(home.path());
  // The archived id and the unknown one get no entry by default, and the repeated a still gives
  // one key.
  const Json all_ids = {"a", "b", "c", "d", "e", "old", "missing", "a"};
  Json indices = ipc.call("query_history_display_indices", {{"recordIds", all_ids}})["ok"];
  Json page = ipc.call("query_active_history", {{"pinnedFirst", true}})["ok"];
  EXPECT_EQ(indices, page["displayIndices"]);
  // Pinned b is the only pinned unit; c and d share their group's number; the last unit is 1.
  EXPECT_EQ(indices, Json::parse(R"({"a":1,"b":1,"c":2,"d":2,"e":3})"));
  // old has the earliest time, 500, so with the archive let in it is the oldest unpinned unit.
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", all_ids}, {"includeArchived", true}})["ok"]["old"], 1);
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", all_ids}, {"tagIds", {"work"}}})["ok"],
            Json::parse(R"({"a":1,"e":2})"));
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", all_ids}, {"groupsOnly", true}})["ok"],
            Json::parse(R"({"c":1,"d":1})"));
  // Only beta and delta contain the term: d is numbered without its group mate c, and pinned b
  // keeps its separate count.
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", all_ids}, {"search", "ta"}})["ok"],
            Json::parse(R"({"b":1,"d":1})"));
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", Json::array()}})["ok"], Json::object());
  // The blank tag is refused even though no ids are asked for.
  EXPECT_EQ(ipc.call("query_history_display_indices", {{"recordIds", Json::array()}, {"tagIds", {" "}}})["err"],
            "数据格式错误：标签筛选不能包含空 id");
  EXPECT_EQ(ipc.call("query_history_display_indices", Json::object())["err"],
            "command query_history_display_indices missing required key recordIds");
  // rfind from position 0 tests for a prefix, so the rest of the message is left open.
  const std::string text = ipc.call("query_history_display_indices", {{"recordIds", "a"}})["err"];
  EXPECT_EQ(text.rfind("invalid args `recordIds` for command `query_history_display_indices`", 0), 0u) << text;
}

}  // namespace
}  // namespace tessmark
