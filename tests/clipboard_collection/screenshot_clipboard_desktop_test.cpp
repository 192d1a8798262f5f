// The default screenshot road (freezing off) in the real application: the press starts the
// main window's clipboard path, the back end's region selector stands in for the system's
// snipping tool, and the region confirmed with the mouse and Enter lands on the clipboard as
// image/png and comes back as a history record with exactly those pixels. Esc leaves nothing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "image_codec/image_codec.h"
#include "frozen_capture/frozen_capture.h"
#include "frozen_capture/test_pattern.h"
#include "testing/pattern_desktop.h"

namespace tessmark {
namespace {

class ScreenshotClipboardDesktop : public PatternDesktopTest {
 protected:
  void SetUp() override {
    // Freezing stays off (the default): the capture goes through the clipboard.
    start("1280x800x24", "1280x800+0+0", R"(
      if (loaded.freeze_on_screenshot !== false) throw new Error('freezing is on by default');
      await __TESSMARK_IPC__.invoke('set_capture_diagnostics_enabled', {enabled: true});)");
  }

  std::string start_capture() {
    const std::string id = PatternDesktopTest::start_capture();
    EXPECT_FALSE(last_press.contains("frozen")) << last_press;  // the clipboard road, not the frozen one
    return id;
  }

  // The selector over the one monitor is drawn, ready and usable.
  bool selector_ready(const std::string& id) {
    const std::string label = "frozen-capture-" + id + "-0";
    const bool ready = app->wait_for([&] {
      return app->window(label)["visible"] == true &&
             app->eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true;
    }, 30s);
    std::this_thread::sleep_for(300ms);
    return ready;
  }
  // The live history records as the main window lists them.
  Json records() {
    return app->eval("main", "return (await __TESSMARK_IPC__.invoke('query_active_history', {})).items;")["ok"];
  }
  // The capture journal's lines (screenshot-capture*.jsonl) of one capture, as "source:stage:outcome".
  std::vector<std::string> journal(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.path().extension() != ".jsonl" || !entry.path().filename().string().starts_with("screenshot-capture")) continue;
      std::istringstream lines(slurp(entry.path().string()));
      for (std::string line; std::getline(lines, line);) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("captureId", "") == id)
          out.push_back(j.value("source", "") + ":" + j.value("stage", "") + ":" + j.value("outcome", ""));
      }
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Every pixel of the PNG against the desktop pattern at (x0, y0); answers the mismatches.
  static int wrong_pixels(const std::string& png, int x0, int y0, std::uint32_t w, std::uint32_t h) {
    auto image = image_codec::decode_png_rgba(png);
    if (!image || image->width != w || image->height != h) return -1;
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto p = test_pattern(x0 + static_cast<int>(x), y0 + static_cast<int>(y));
        const auto* q = image->pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        wrong += (q[0] != p[0] || q[1] != p[1] || q[2] != p[2]) ? 1 : 0;
      }
    return wrong;
  }

};

TEST_F(ScreenshotClipboardDesktop, ConfirmedRegionGoesThroughTheClipboardIntoARecordAndEscLeavesNothing) {
  ASSERT_EQ(records(), Json::array());
  const std::string id = start_capture();
  ASSERT_TRUE(selector_ready(id)) << json_compact(app->windows()) << app->log();
  EXPECT_EQ(app->window("main")["visible"], false);  // the page hid it before starting the tool

  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "300", "200", "mousedown", "1", "mousemove", "400", "260", "mousemove", "460",
               "290", "mouseup", "1"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] {
    return app->eval("frozen-capture-" + id + "-0", "return document.querySelector('.frozen-capture-size')?.textContent;")["ok"] ==
           "160 × 90";
  }, 10s));
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);

  // The region is on the clipboard, offered as image/png by the application.
  testing::ProcessResult clip;
  ASSERT_TRUE(app->wait_for([&] {
    clip = x({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
    return clip.exit_code == 0 && !clip.out.empty();
  }, 20s)) << clip.err << app->log();
  EXPECT_EQ(wrong_pixels(clip.out, 300, 200, 160, 90), 0);

  // The main window's clipboard path read it and saved it as a record with that image.
  Json items;
  ASSERT_TRUE(app->wait_for([&] {
    items = records();
    return items.is_array() && items.size() == 1 && items[0]["imagePath"].is_string();
  }, 30s)) << items << notices() << json_compact(Json(journal(id))) << app->log();
  EXPECT_EQ(slurp(items[0]["imagePath"].get<std::string>()), clip.out);
  EXPECT_EQ(notices().find("No screenshot was detected"), std::string::npos) << notices();
  EXPECT_TRUE(app->wait_for([&] { return app->window("frozen-capture-" + id + "-0").is_null(); }, 10s));

  // The default copy mode then put the saved image's path on the clipboard.
  std::string held;
  EXPECT_TRUE(app->wait_for([&] {
    held = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    return held == items[0]["imagePath"];
  }, 10s)) << held;

  // A second capture cancelled with Esc: no record, no clipboard change, and no failure notice.
  const std::string second = start_capture();
  ASSERT_NE(second, id);
  ASSERT_TRUE(selector_ready(second)) << json_compact(app->windows()) << app->log();
  ASSERT_EQ(app->window("main")["visible"], false);
  // The back end's wait has seen the selector before the user leaves it (on a loaded machine
  // the selector can be ready before the wait has looked).
  EXPECT_TRUE(app->wait_for([&] { return has(journal(second), "backend:snipping_tool_seen:success"); }, 30s))
      << json_compact(Json(journal(second)));
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
  EXPECT_TRUE(app->wait_for([&] { return app->window("frozen-capture-" + second + "-0").is_null(); }, 10s));
  // The wait notices within about a second that the tool is gone (not after its 60 s
  // time-out), and the page ends the capture as cancelled.
  std::vector<std::string> lines;
  EXPECT_TRUE(app->wait_for([&] {
    lines = journal(second);
    return has(lines, "frontend:final_outcome:cancelled");
  }, 8s)) << json_compact(Json(lines)) << app->log();
  EXPECT_TRUE(has(lines, "backend:snipping_tool_seen:success"));
  EXPECT_TRUE(has(lines, "backend:snipping_tool_gone:received"));
  EXPECT_TRUE(has(lines, "backend:wait_cancelled:cancelled"));
  EXPECT_TRUE(has(journal(id), "backend:wait_changed:changed")) << json_compact(Json(journal(id)));
  // The road's baseline is the clipboard's real change number, read and journalled by both sides.
  EXPECT_TRUE(has(journal(id), "backend:clipboard_sequence_checked:success")) << json_compact(Json(journal(id)));
  EXPECT_TRUE(has(journal(id), "frontend:baseline_captured:success")) << json_compact(Json(journal(id)));
  EXPECT_FALSE(has(journal(id), "frontend:baseline_failed:error")) << json_compact(Json(journal(id)));
  EXPECT_EQ(records().size(), 1u) << records();
  EXPECT_EQ(x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out, held);
  EXPECT_EQ(notices().find("No screenshot was detected"), std::string::npos) << notices();
}

}  // namespace
}  // namespace tessmark
