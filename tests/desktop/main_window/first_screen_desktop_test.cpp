// The image history on the first screen of a start, in the real application under Xvfb: with more
// records than one page, the page's rows all come (the first ones draw before the rest), newest
// first, each of them once; with a group of images the groups-only switch shows too.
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

TEST(FirstScreen, TheImageHistoryShowsItsWholeFirstPageNewestFirst) {
  testing::TempDir home;
  Json expected = Json::array();
  {
    testing::IpcSession ipc(home.path());
    Json settings = ipc.call("load_settings")["ok"];
    settings["language"] = "en_US";
    ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
    for (int i = 0; i < kRecords; ++i) {
      const std::int64_t at = 1700000000000 + std::int64_t{i} * 1000;
      const std::string text = "Record number " + std::to_string(i);
      const Json version{{"id", record_id(i) + "-v"}, {"result", text}, {"promptName", ""}, {"promptText", ""},
                         {"timestamp", at}, {"engine", "local"}, {"model", ""}};
      const Json record{{"id", record_id(i)}, {"timestamp", at}, {"result", text}, {"engine", "local"}, {"versions", Json::array({version})}};
      ASSERT_TRUE(ipc.call("create_history_record", {{"record", record}}).contains("ok"));
    }
    // The first page as the list asks for it.
    const Json page = ipc.call("query_active_history", {{"pinnedFirst", true}, {"includeArchived", false}, {"onlyFavorites", false},
                                                         {"groupsOnly", false}, {"cursor", nullptr}, {"limit", 100}, {"includeVersions", false}});
    for (const Json& item : page["ok"]["items"]) expected.push_back(item["id"]);
    ipc.finish();
  }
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
