// Source applications on a real X server: a private Xvfb with openbox, windows made by
// the test's own X client. The desktop backend sees the focused program and the stacking
// order; a screenshot press notes the program in front, and the record saved for that
// capture is attributed to it, tagged with its name and announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/ipc_session.h"
#include "platform/windows.h"
#include "testing/x_session.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

class SourceAppsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    wm = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, x.env());
    // openbox is ready once it names itself on the root window.
    for (int i = 0; i < 200; ++i) {
      auto check = testing::run_process({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, "", x.env());
      if (check.out.find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // It names itself before it has finished starting; a window mapped meanwhile can be missed.
    std::this_thread::sleep_for(500ms);
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }

  // A window of the test's own X client, focused and raised.
  std::unique_ptr<testing::Child> open_window(const std::string& name, int width, int height, bool pid = true) {
    std::vector<std::string> argv{client(), name, std::to_string(width), std::to_string(height)};
    if (!pid) argv.insert(argv.end(), {"0", "0", "nopid"});
    auto child = std::make_unique<testing::Child>(argv, x.env());
    EXPECT_EQ(child->read_line(), "mapped");
    EXPECT_EQ(x.xdotool({"search", "--sync", "--classname", name, "windowactivate", "--sync"}), 0);
    return child;
  }
  static std::string client() {
    return std::filesystem::canonical(testing::build_dir() + "/tests/source_apps/x_test_window").string();
  }
  bool focused_is(const std::string& exe) {
    for (int i = 0; i < 100; ++i) {
      auto f = platform::system_windows()->foreground();
      if (f && f->exe_path == exe) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::XSession x;
  std::unique_ptr<testing::Child> wm;
};

// A window that does not name its process (_NET_WM_PID) is still traced to its program: the
// server knows which local client made it.
TEST_F(SourceAppsDesktop, WindowWithoutItsPidIsTracedToItsProgram) {
  auto window = open_window("pidlesswindow", 300, 200, /*pid=*/false);
  ASSERT_TRUE(focused_is(client()));
  auto focused = platform::system_windows()->foreground();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->title, "pidlesswindow");
  EXPECT_GT(focused->pid, 0);
  auto stack = platform::system_windows()->stacking(512);
  ASSERT_TRUE(stack);
  ASSERT_FALSE(stack->empty());
  EXPECT_EQ((*stack)[0].id, focused->id);
  EXPECT_EQ((*stack)[0].exe_path, client());
  EXPECT_EQ((*stack)[0].pid, focused->pid);
}

TEST_F(SourceAppsDesktop, FocusedProgramAndStackingOrder) {
  auto back = open_window("backwindow", 600, 500);
  auto front = open_window("frontwindow", 300, 200);
  ASSERT_TRUE(focused_is(client()));
  auto focused = platform::system_windows()->foreground();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->title, "frontwindow");
  EXPECT_GT(focused->pid, 0);

  auto stack = platform::system_windows()->stacking(512);
  ASSERT_TRUE(stack);
  ASSERT_GE(stack->size(), 2u);
  // Front first; each with its process and a frame that holds at least the client area.
  EXPECT_EQ((*stack)[0].id, focused->id);
  EXPECT_EQ((*stack)[0].exe_path, client());
  EXPECT_GE((*stack)[0].width, 300);
  EXPECT_GE((*stack)[0].height, 200);
  EXPECT_EQ((*stack)[1].exe_path, client());
  EXPECT_GE((*stack)[1].width, 600);
  EXPECT_NE((*stack)[0].pid, (*stack)[1].pid);

  // A minimised window leaves the list (once the window manager has carried it out).
  ASSERT_EQ(x.xdotool({"search", "--classname", "frontwindow", "windowminimize", "--sync"}), 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    stack = platform::system_windows()->stacking(512);
    ASSERT_TRUE(stack);
    gone = std::none_of(stack->begin(), stack->end(), [&](const auto& w) { return w.id == focused->id; });
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(stack->empty());  // the other window stays
  // The limit stops the walk one window past it.
  EXPECT_EQ(platform::system_windows()->stacking(0)->size(), 1u);
}

TEST_F(SourceAppsDesktop, CaptureOfTheFocusedProgramIsAttributedTaggedAndAnnounced) {
  auto window = open_window("editorwindow", 500, 400);
  ASSERT_TRUE(focused_is(client()));
  testing::TempDir home;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/settings.json") << R"({"freeze_on_screenshot": false})";
  testing::IpcSession ipc(home.path(), x.env());

  ASSERT_TRUE(ipc.call("request_screenshot_capture").contains("ok"));
  std::string capture_id;
  for (const auto& e : ipc.events())
    if (e["event"] == "screenshot-shortcut-triggered") capture_id = e["payload"]["captureId"];
  ASSERT_FALSE(capture_id.empty());

  const Json record{{"id", "shot-1"}, {"timestamp", 1700000000000}, {"result", "text of the capture"}};
  Json saved = ipc.call("create_history_record", {{"record", record}, {"captureId", capture_id}});
  ASSERT_TRUE(saved.contains("ok")) << saved;

  Json source = ipc.call("get_record_source_application", {{"kind", "ocr"}, {"recordId", "shot-1"}});
  ASSERT_TRUE(source.contains("ok")) << source;
  EXPECT_EQ(source["ok"]["evidence"], "screenshot_foreground");
  EXPECT_EQ(source["ok"]["application"]["path"], client());
  EXPECT_EQ(source["ok"]["application"]["name"], "x_test_window");
  EXPECT_EQ(source["ok"]["application"]["lastEvidence"], "screenshot_foreground");
  EXPECT_TRUE(source["ok"]["application"]["lastSeenAt"].is_number());

  std::size_t announced = 0;
  for (const auto& e : ipc.events()) announced += e["event"] == "source-applications-changed" ? 1 : 0;
  EXPECT_EQ(announced, 1u);

  // With no rule of its own, the record carries the program's name as a tag.
  auto conn = storage::Connection::open(home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  auto tagged = conn->query_value<std::int64_t>(
      "SELECT count(*) FROM ocr_record_tags rt JOIN ocr_records r ON r.record_pk=rt.record_pk "
      "JOIN tags t ON t.tag_pk=rt.tag_pk WHERE r.id='shot-1' AND t.name='x_test_window'");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, 1);

  // Tracking off: the next capture notes nothing and its record stays unattributed.
  ASSERT_TRUE(ipc.call("set_source_applications_enabled", {{"enabled", false}}).contains("ok"));
  ASSERT_TRUE(ipc.call("request_screenshot_capture").contains("ok"));
  for (const auto& e : ipc.events())
    if (e["event"] == "screenshot-shortcut-triggered") capture_id = e["payload"]["captureId"];
  const Json second{{"id", "shot-2"}, {"timestamp", 1700000000001}, {"result", "another text"}};
  ASSERT_TRUE(ipc.call("create_history_record", {{"record", second}, {"captureId", capture_id}}).contains("ok"));
  EXPECT_TRUE(ipc.call("get_record_source_application", {{"kind", "ocr"}, {"recordId", "shot-2"}})["ok"].is_null());
}

}  // namespace
}  // namespace tessmark
