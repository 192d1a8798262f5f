// The image history on the first screen of a start, in the real application under Xvfb: with more
// records than one page, the page's rows all come (the first ones draw before the rest), newest
// first, each of them once.
#include "testing/ipc_session.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

constexpr int kRecords = 130;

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

}  // namespace
}  // namespace tessmark
