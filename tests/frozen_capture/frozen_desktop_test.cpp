// The frozen capture in the real application on two monitors of different sizes
// (an Xvfb screen split with RandR) showing a known pattern: selector windows over
// each monitor, a region dragged with the mouse up to the monitor border and
// confirmed with Enter comes back as exactly those pixels; Esc cancels.
#include <cstdio>
#include <cstdlib>

#include "image_codec/image_codec.h"
#include "frozen_capture/frozen_capture.h"
#include "frozen_capture/test_pattern.h"
#include "testing/pattern_desktop.h"

namespace tessmark {
namespace {

constexpr const char* kTitle = "Tessmark · Frozen capture";

class FrozenDesktop : public PatternDesktopTest {
 protected:
  // Freezing is off by default.
  void SetUp() override { start("3200x1080x24", "1920x1080+0+0 1280x1024+1920+0", "settings.freeze_on_screenshot = true;"); }

  // The image the main window received for capture `id` (its preview's PNG bytes), or null.
  Json received_image(const std::string& id) {
    Json answer;
    app->wait_for([&] {
      answer = app->eval("main", "const img = document.querySelector('img.image-preview[data-capture-id=\"" + id + "\"]');"
                                 "if (!img) return null;"
                                 "return Array.from(new Uint8Array(await (await fetch(img.src)).arrayBuffer()));")["ok"];
      return !answer.is_null();
    }, 30s);
    return answer;
  }
  // What the windows and the main page show, for a failure message.
  std::string state() {
    return json_compact(app->windows()) + "\n" +
           json_compact(app->eval("main", "return {delivered: window.__TESSMARK_IPC__.delivered, notices: [...document.querySelectorAll('.ant-message-notice, .ant-notification-notice')].map((n) => n.textContent)};")) +
           "\n" + app->log();
  }
  // Both selectors open, drawn and reported ready; the back end then hides the main
  // window and makes the selectors interactive.
  bool selectors_ready(const std::string& id) {
    const bool ready = app->wait_for([&] {
      for (const std::string& label : {"frozen-capture-" + id + "-0", "frozen-capture-" + id + "-1"}) {
        if (app->window(label)["visible"] != true ||
            app->eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] != true)
          return false;
      }
      return app->window("main")["visible"] == false;
    }, 30s);
    std::this_thread::sleep_for(300ms);
    return ready;
  }
};

TEST_F(FrozenDesktop, DraggedRegionUpToTheMonitorBorderComesBackPixelExact) {
  const std::string id = start_capture();
  ASSERT_TRUE(selectors_ready(id)) << state();

  // One borderless window above each monitor, exactly at its geometry.
  const auto tree = x({"/usr/bin/xwininfo", "-root", "-tree"});
  std::vector<std::string> geometries;
  for (std::size_t at = tree.out.find(kTitle); at != std::string::npos; at = tree.out.find(kTitle, at + 1)) {
    const auto end = tree.out.find('\n', at);
    const std::string line = tree.out.substr(at, end - at);
    geometries.push_back(line.substr(line.find(")  ") + 3, line.find(' ', line.find(")  ") + 3) - line.find(")  ") - 3));
  }
  std::sort(geometries.begin(), geometries.end());
  EXPECT_EQ(geometries, (std::vector<std::string>{"1280x1024+1920+0", "1920x1080+0+0"})) << tree.out;

  // Each page knows its display and shows the instruction.
  const Json context = app->eval("frozen-capture-" + id + "-1", "return await __TESSMARK_IPC__.invoke('get_frozen_capture_context');");
  EXPECT_EQ(context["ok"]["display"]["originX"], 1920);
  EXPECT_EQ(context["ok"]["display"]["width"], 1280);
  EXPECT_EQ(app->eval("frozen-capture-" + id + "-0", "return document.querySelector('.frozen-capture-message').textContent;")["ok"],
            "Screen frozen. Drag to select a region · Esc to cancel");

  // Drag on the left monitor from (1700, 900) past its right border; Enter captures.
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "1700", "900", "mousedown", "1", "mousemove", "1800", "950", "mousemove", "1925",
               "1000", "mouseup", "1"}).exit_code, 0);
  app->wait_for([&] {
    return app->eval("frozen-capture-" + id + "-0", "return document.querySelector('.frozen-capture-size')?.textContent;")["ok"] ==
           "220 × 100";
  }, 10s);
  EXPECT_EQ(app->eval("frozen-capture-" + id + "-0", "return document.querySelector('.frozen-capture-message').textContent;")["ok"],
            "Drag to adjust. Press Enter to capture.");
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);

  const Json answer = received_image(id);
  ASSERT_TRUE(answer.is_array()) << answer << app->log();
  const auto bytes = answer.get<std::vector<std::uint8_t>>();
  ASSERT_GT(bytes.size(), 8u);
  auto image = image_codec::decode_png_rgba(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(image.has_value()) << image.error().text;
  ASSERT_EQ(image->width, 220u);
  ASSERT_EQ(image->height, 100u);
  int wrong = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 220; ++x) {
      const auto p = test_pattern(1700 + x, 900 + y);
      const auto* q = image->pixels.data() + (static_cast<std::size_t>(y) * 220 + x) * 4;
      wrong += (q[0] != p[0] || q[1] != p[1] || q[2] != p[2] || q[3] != 255) ? 1 : 0;
    }
  EXPECT_EQ(wrong, 0) << "first pixel " << int(image->pixels[0]) << "," << int(image->pixels[1]) << "," << int(image->pixels[2])
                      << " last " << int(image->pixels[image->pixels.size() - 4]) << "," << int(image->pixels[image->pixels.size() - 3])
                      << "," << int(image->pixels[image->pixels.size() - 2]);
  EXPECT_TRUE(app->wait_for([&] { return app->window("frozen-capture-" + id + "-0").is_null(); }, 10s));
}

TEST_F(FrozenDesktop, EscCancelsAndARegionOverTheBorderIsRefused) {
  std::string id = start_capture();
  ASSERT_TRUE(selectors_ready(id)) << state();
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
  EXPECT_TRUE(app->wait_for([&] { return app->window("frozen-capture-" + id + "-1").is_null(); }, 10s));
  // Cancelled: no image, and no failure notice either.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->eval("main", "return document.querySelectorAll('img.image-preview').length;")["ok"], 0);
  EXPECT_EQ(notices().find("Frozen capture failed"), std::string::npos) << notices();

  // A region belongs to one monitor: crossing into the next one is refused.
  id = start_capture();
  ASSERT_TRUE(selectors_ready(id)) << state();
  EXPECT_EQ(app->eval("frozen-capture-" + id + "-0",
                      "return await __TESSMARK_IPC__.invoke('confirm_frozen_capture', {region: {x: 1800, y: 0, width: 200, height: 10}});")["ok"],
            nullptr);
  // The capture fails, and the main window says so.
  EXPECT_TRUE(app->wait_for([&] { return notices().find("Frozen capture failed") != std::string::npos; }, 20s))
      << notices() << app->log();
  EXPECT_EQ(app->eval("main", "return document.querySelectorAll('img.image-preview').length;")["ok"], 0);
}

}  // namespace
}  // namespace tessmark
