// The image history on the first screen of a start, in the real application under Xvfb: with more
// records than one page, the page's rows all come (the first ones draw before the rest), newest
// first, each of them once; a later start draws its first rows before the window's render, as
// that render then draws them; with a group of images the groups-only switch shows too.
#include "testing/ipc_session.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

constexpr int kRecords = 130;
// Two different one-pixel images: a record of an image already kept joins that record.
constexpr const char* kOnePixelPngs[] = {
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC",
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC"};

std::string record_id(int i) { return std::to_string(1700000000000 + std::int64_t{i} * 1000) + "-1"; }

// The ids of the image list's first page as the list asks for it.
Json first_page_ids(testing::IpcSession& ipc) {
  const Json page = ipc.call("query_active_history", {{"pinnedFirst", true}, {"includeArchived", false}, {"onlyFavorites", false},
                                                       {"groupsOnly", false}, {"cursor", nullptr}, {"limit", 100}, {"includeVersions", false}});
  Json ids = Json::array();
  for (const Json& item : page["ok"]["items"]) ids.push_back(item["id"]);
  return ids;
}

// `count` text records, one a second; returns the ids of the list's first page, newest first.
Json seed_records(const testing::TempDir& home, int count) {
  Json expected = Json::array();
  {
    testing::IpcSession ipc(home.path());
    Json settings = ipc.call("load_settings")["ok"];
    settings["language"] = "en_US";
    EXPECT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
    for (int i = 0; i < count; ++i) {
      const std::int64_t at = 1700000000000 + std::int64_t{i} * 1000;
      const std::string text = "Record number " + std::to_string(i);
      const Json version{{"id", record_id(i) + "-v"}, {"result", text}, {"promptName", ""}, {"promptText", ""},
                         {"timestamp", at}, {"engine", "local"}, {"model", ""}};
      const Json record{{"id", record_id(i)}, {"timestamp", at}, {"result", text}, {"engine", "local"}, {"versions", Json::array({version})}};
      EXPECT_TRUE(ipc.call("create_history_record", {{"record", record}}).contains("ok"));
    }
    expected = first_page_ids(ipc);
    ipc.finish();
  }
  return expected;
}

TEST(FirstScreen, TheImageHistoryShowsItsWholeFirstPageNewestFirst) {
  testing::TempDir home;
  const Json expected = seed_records(home, kRecords);
  // More rows than the first pass draws, newest first.
  ASSERT_GT(expected.size(), 24u);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], record_id(kRecords - 1 - static_cast<int>(i)));
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  const char* rows = "return [...document.querySelectorAll('.image-history .history-row[data-record-id]')].map((e) => e.dataset.recordId);";
  Json shown;
  ASSERT_TRUE(app.wait_for([&] {
    shown = app.eval("main", rows)["ok"];
    return shown == expected;
  }, 60s)) << shown.size() << " rows: " << shown << app.eval("main", "return document.body.innerText.slice(0, 2000);");
}

// One start until the page's render has drawn the whole first page: the page's marks of the start,
// and the rows then shown.
struct StartSeen {
  Json marks;
  Json rows;
  bool early_gone = false;
};

StartSeen start_and_wait_for_rows(const testing::TempDir& home, std::size_t rows_expected) {
  StartSeen seen;
  // The last start's bridge file names its port.
  std::filesystem::remove(home / "bridge.json");
  RunningApp app(home);
  EXPECT_TRUE(app.connect()) << app.log();
  const char* state =
      "return {marks: performance.getEntriesByType('mark').map((m) => m.name).filter((n) => n.startsWith('tessmark:')),"
      " rows: [...document.querySelectorAll('#root .image-history .history-row[data-record-id]')].map((e) => e.dataset.recordId),"
      " earlyGone: !document.querySelector('.early-screen')};";
  Json now;
  EXPECT_TRUE(app.wait_for([&] {
    // The page answers nothing while its render holds it.
    const Json answer = app.eval("main", state);
    if (!answer.is_object() || !answer.contains("ok")) return false;
    now = answer["ok"];
    return now["rows"].size() == rows_expected;
  }, 60s)) << now;
  // The page's storage (the frame kept for the next start) reaches the disk a moment later.
  std::this_thread::sleep_for(2s);
  if (!now.is_object()) return seen;
  seen.marks = now["marks"];
  seen.rows = now["rows"];
  seen.early_gone = now["earlyGone"] == true;
  return seen;
}

bool has_mark(const Json& marks, const std::string& name) {
  for (const Json& mark : marks)
    if (mark == name) return true;
  return false;
}

TEST(FirstScreen, ALaterStartDrawsItsFirstRowsBeforeTheRenderAndTheRenderDrawsTheSame) {
  testing::TempDir home;
  const Json expected = seed_records(home, kRecords);
  auto differed = [](const Json& marks) {
    return has_mark(marks, "tessmark:early-rows-differed") || has_mark(marks, "tessmark:early-frame-differed");
  };
  // The first start has no frame of an earlier one: it renders as before and keeps its frame. It
  // also writes the settings of a first start, so the next one keeps its frame again.
  const StartSeen first = start_and_wait_for_rows(home, expected.size());
  EXPECT_TRUE(has_mark(first.marks, "tessmark:first-commit")) << first.marks;
  EXPECT_FALSE(has_mark(first.marks, "tessmark:early-screen")) << first.marks;
  EXPECT_EQ(first.rows, expected);
  const StartSeen second = start_and_wait_for_rows(home, expected.size());
  EXPECT_FALSE(differed(second.marks)) << second.marks;
  // Now the rows come early; the render's rows and frame are the ones drawn, and replace them.
  const StartSeen third = start_and_wait_for_rows(home, expected.size());
  EXPECT_TRUE(has_mark(third.marks, "tessmark:early-screen")) << third.marks;
  EXPECT_FALSE(differed(third.marks)) << third.marks;
  EXPECT_TRUE(third.early_gone);
  EXPECT_EQ(third.rows, expected);
  // A record deleted between starts is not drawn: the rows are read afresh, only the frame is kept.
  Json newest_gone;
  {
    testing::IpcSession ipc(home.path());
    ASSERT_TRUE(ipc.call("delete_history_records", {{"ids", Json::array({expected[0]})}}).contains("ok"));
    newest_gone = first_page_ids(ipc);
    ipc.finish();
  }
  ASSERT_EQ(newest_gone[0], expected[1]);
  const StartSeen fourth = start_and_wait_for_rows(home, newest_gone.size());
  EXPECT_TRUE(has_mark(fourth.marks, "tessmark:early-screen")) << fourth.marks;
  EXPECT_FALSE(differed(fourth.marks)) << fourth.marks;
  EXPECT_EQ(fourth.rows, newest_gone);
}

TEST(FirstScreen, TheGroupsOnlySwitchShowsWithTheRowsWhenAGroupHoldsImages) {
  testing::TempDir home;
  {
    testing::IpcSession ipc(home.path());
    Json settings = ipc.call("load_settings")["ok"];
    settings["language"] = "en_US";
    ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
    Json members = Json::array();
    for (int i = 0; i < 2; ++i) {
      const std::int64_t at = 1700000000000 + std::int64_t{i} * 1000;
      const Json version{{"id", record_id(i) + "-v"}, {"result", "Grouped " + std::to_string(i)}, {"promptName", ""},
                         {"promptText", ""}, {"timestamp", at}, {"engine", "local"}, {"model", ""}};
      // A group takes image records only with their image.
      const Json answer = ipc.call("save_ocr_image", {{"imageBase64", kOnePixelPngs[i]}, {"filename", "one.png"}});
      ASSERT_TRUE(answer.contains("ok")) << answer;
      const Json& saved = answer["ok"];
      const Json record{{"id", record_id(i)}, {"timestamp", at}, {"result", "Grouped " + std::to_string(i)},
                        {"engine", "local"}, {"versions", Json::array({version})}, {"imagePath", saved["path"]},
                        {"imageAssetFilePk", saved["assetFilePk"]}};
      ASSERT_TRUE(ipc.call("create_history_record", {{"record", record}}).contains("ok"));
      members.push_back({{"kind", "ocr"}, {"id", record_id(i)}});
    }
    const Json created =
        ipc.call("mutate_content_group", {{"mutation", {{"action", "create"}, {"name", "Pair"}, {"members", members}}}});
    ASSERT_TRUE(created.contains("ok")) << created;
    ipc.finish();
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  const char* state =
      "const rows = document.querySelectorAll('.image-history .history-row[data-record-id]').length;"
      "const text = document.querySelector('.image-history')?.innerText ?? '';"
      "return {rows, switchShown: text.includes('Groups only')};";
  Json seen;
  ASSERT_TRUE(app.wait_for([&] {
    seen = app.eval("main", state)["ok"];
    return seen["rows"] == 2 && seen["switchShown"] == true;
  }, 60s)) << seen << app.eval("main", "return document.body.innerText.slice(0, 2000);");
}

}  // namespace
}  // namespace tessmark
