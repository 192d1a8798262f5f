// The region road in the real application under Xvfb: the screen is frozen with the test's
// own X client on it, a region is dragged over that window in the frozen-capture window,
// and the record the main window saves for the capture is attributed to the client's
// program by the region vote.
#include <sqlite3.h>

#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {
namespace {

std::vector<std::string> links(const std::string& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT l.kind || ' ' || l.evidence || ' ' || a.path FROM source_app_records l "
                           "JOIN source_apps a ON a.id = l.app_id ORDER BY l.record_id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

TEST(RegionCaptureDesktop, TheRegionsWindowOwnsTheCapture) {
  testing::TempDir home;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/settings.json")
      << R"({"freeze_on_screenshot": true, "screenshot_copy_mode": "ocr_plaintext", "language": "en_US"})";
  const std::string client = std::filesystem::canonical(testing::build_dir() + "/tests/source_apps/x_test_window").string();
  AppDisplay display;
  display.screen = "1920x1080x24";
  // No window manager: the client stays where it asks to be, below where the main window opens.
  display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "' && ((sleep 600 | '" +
                    client + "' regionwindow 1200 300 100 720) &) && sleep 1";
  RunningApp app(home, display);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string vars = slurp(home / "display");
  const std::vector<std::string> x_env = {vars.substr(0, vars.find(' ')),
                                          vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  ASSERT_TRUE(app.wait_for([&] {
    const Json status = app.eval("main", "return document.querySelector('.ocr-runtime-selector')?.dataset.status ?? null;")["ok"];
    return status == "ready" || status == "online" || status == "offline" || status == "error";
  }, 120s)) << app.log();

  ASSERT_EQ(app.eval("main", "await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;")["ok"], true);
  ASSERT_TRUE(app.wait_for([&] {
    for (const auto& w : app.windows()) {
      const std::string label = w["label"];
      if (label.starts_with("frozen-capture-") && w["visible"] == true &&
          app.eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true)
        return true;
    }
    return false;
  }, 30s)) << json_compact(app.windows()) << app.log();
  std::this_thread::sleep_for(300ms);
  // Well inside the client's window (100..1300 x 720..1020).
  ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "mousemove", "150", "750", "mousedown", "1", "mousemove", "600", "900",
                                  "mousemove", "1200", "990", "mouseup", "1"}, "", x_env).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "key", "Return"}, "", x_env).exit_code, 0);

  std::vector<std::string> found;
  ASSERT_TRUE(app.wait_for([&] {
    found = links(home / ".pix_hub/pix_hub.sqlite3");
    return !found.empty();
  }, 60s)) << json_compact(app.windows()) << app.log();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "ocr screenshot_region " + client);
}

}  // namespace
}  // namespace tessmark
