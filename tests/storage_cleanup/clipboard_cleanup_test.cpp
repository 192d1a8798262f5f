// The clipboard-collection cleanup through tessmark-ipc: availability per kind, a preview that
// leaves protected records out, and its token, refused once 600 s have passed on the injected
// clock and used up by one execution, which removes the records and keeps their files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// The fixture runs one IPC session against a store with four pastes that differ in their metadata:
// c1 is collected and unprotected, c2 is collected but a favourite, m1 is collected but marked
// manual, and n1 carries no collection mark. Tests move time by rewriting the clock file while the
// session lives.
class ClipboardCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string collected = R"({"clipboard_collection":{"collected_at_ms":5000}})";
    seed.paste("c1", 1000, "collected one", "", collected);
    seed.paste("c2", 1000, "collected favourite", "", R"({"clipboard_collection":{"collected_at_ms":6000},"favoriteAtMs":9})");
    seed.paste("m1", 1000, "saved by hand", "", R"({"clipboard_collection":{"collected_at_ms":7000},"clipboard_collection_manual":true})");
    seed.paste("n1", 1000, "typed in", "");
    // c1's own file, managed in the data directory.
    const std::string content = "collected bytes";
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (30, 'file', 1)");
    // Size and hash come from the same string that is written to disk below, so the row and the
    // 15-byte file agree.
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256) VALUES (30, 30, "
              "'assets/paste/c1.txt', " + std::to_string(content.size()) + ", '" + sha256_hex(content) + "')");
    seed.exec("UPDATE paste_items SET asset_file_pk = 30 WHERE id = 'c1'");
    std::filesystem::create_directories(seed.data_dir() + "/assets/paste");
    std::ofstream(seed.data_dir() + "/assets/paste/c1.txt") << content;
    set_clock(0);
  }
  // The temporary stream truncates the file and closes at the end of the statement, so the new
  // time is on disk before the next call.
  void set_clock(long seconds) { std::ofstream(clock_file) << seconds; }
  Json preview() {
    return ipc.call("preview_clipboard_collection_cleanup", {{"request", {{"kinds", {"paste"}}}}});
  }

  // Declaration order matters: home must exist before the members built from its path, and
  // clock_file before the session that is given it.
  TempDir home;
  std::string clock_file = home.path() + "/clock";
  SeedStore seed{home.path()};
  IpcSession ipc{home.path(), {"TESSMARK_TEST_CLOCK_FILE=" + clock_file}};
};

TEST_F(ClipboardCleanup, AvailabilityAndPreviewLeaveOutWhatIsNotCollectedOrProtected) {
  // The total of 2 is c1 and c2; the manual mark keeps m1 out although it has a collection time.
  EXPECT_EQ(ipc.call("get_clipboard_collection_cleanup_availability")["ok"]["paste"],
            Json({{"total", 2}, {"favorites", 1}, {"pinned", 0}, {"archived", 0}}));
  const Json p = preview()["ok"];
  EXPECT_EQ(p["token"].get<std::string>().size(), 48u);
  EXPECT_EQ(p["counts"], Json({{"ocr", 0}, {"paste", 1}, {"pathRef", 0}}));
  // The protected record is c2, the favourite, so c1 alone remains to be removed.
  EXPECT_EQ(p["protectedCount"], 1);
  EXPECT_EQ(p["recordIds"]["paste"], Json({"c1"}));
  EXPECT_EQ(p["files"], Json({{"deleteCount", 0}, {"keepCount", 1}}));  // deleting files at once is off
  // The window compares collection times, since the four pastes share the creation time 1000.
  // Starting at 5001 drops c1 (5000) and keeps c2 (6000), which includeFavorites lets through; m1
  // (7000) lies inside the window and still stays out.
  const Json window = ipc.call("preview_clipboard_collection_cleanup",
                               {{"request", {{"kinds", {"paste"}}, {"fromTimestamp", 5001}, {"includeFavorites", true}}}});
  EXPECT_EQ(window["ok"]["recordIds"]["paste"], Json({"c2"}));
  EXPECT_EQ(ipc.call("preview_clipboard_collection_cleanup", {{"request", {{"kinds", Json::array()}}}})["err"],
            "数据格式错误：请选择要清理的记录类型");
  EXPECT_TRUE(ipc.call("preview_clipboard_collection_cleanup", {{"request", {{"kinds", {"paste"}}, {"extra", 1}}}})
                  .contains("err"));
}

TEST_F(ClipboardCleanup, TokenExpiresAfter600SecondsAndServesOneExecution) {
  const std::string stale = preview()["ok"]["token"];
  // An age of exactly 600 s already counts as expired.
  set_clock(600);
  EXPECT_EQ(ipc.call("execute_clipboard_collection_cleanup", {{"token", stale}})["err"],
            "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE id = 'c1'"), "1");

  const std::string token = preview()["ok"]["token"];
  // This token was issued at 600, so at 1199 it is 599 s old, the last second in which it still
  // works.
  set_clock(600 + 599);
  const Json done = ipc.call("execute_clipboard_collection_cleanup", {{"token", token}});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"], Json({{"counts", {{"ocr", 0}, {"paste", 1}, {"pathRef", 0}}},
                              {"removedIds", {{"ocr", Json::array()}, {"paste", {"c1"}}, {"pathRef", Json::array()}}},
                              {"skippedCount", 0},
                              {"deletedFiles", 0},
                              {"keptFiles", 1},
                              {"fileErrors", Json::array()}}));
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE id = 'c1'"), "0");
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE id IN ('c2', 'm1', 'n1')"), "3");
  EXPECT_EQ(seed.value("SELECT retained_reason FROM asset_files WHERE asset_file_pk = 30"), "clipboard_cleanup_keep_file");
  EXPECT_TRUE(std::filesystem::exists(seed.data_dir() + "/assets/paste/c1.txt"));
  // The clock still stands at 1199, so the refusal comes from the token having been used and not
  // from its age, though the message is the same.
  EXPECT_EQ(ipc.call("execute_clipboard_collection_cleanup", {{"token", token}})["err"],
            "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
}

}  // namespace
}  // namespace tessmark
