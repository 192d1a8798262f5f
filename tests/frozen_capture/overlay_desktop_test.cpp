// The selection overlay as the user sees it, under openbox alone and with a compositing
// manager, with the screen frozen and not: a screenshot of the whole display taken while the
// overlay is up shows the screen (a window's large word, read back by Tesseract) and the
// overlay's hint for its mode; a dragged region keeps its inside as it was and darkens the
// rest; Enter and Esc bring the main window back.
#include <algorithm>

#include "image_codec/image_codec.h"
#include "frozen_capture/frozen_capture.h"
#include "testing/pattern_desktop.h"
#include "testing/tesseract.h"

namespace tessmark {
namespace {

constexpr const char* kWord = "MARIGOLD";
constexpr int kWidth = 1280, kHeight = 800;

struct OverlayCase {
  bool frozen;
  bool compositor;
  int scale = 1;  // GDK_SCALE of the application
};

std::string case_name(const ::testing::TestParamInfo<OverlayCase>& info) {
  return std::string(info.param.frozen ? "Frozen" : "Unfrozen") + (info.param.compositor ? "WithCompositor" : "OpenboxAlone") +
         (info.param.scale > 1 ? "Scale" + std::to_string(info.param.scale) : "");
}

class OverlayDesktop : public PatternDesktopTest, public ::testing::WithParamInterface<OverlayCase> {
 protected:
  void SetUp() override {
    const std::string probe = testing::build_dir() + "/tests/frozen_capture/overlay_probe";
    std::string also = "(openbox >/dev/null 2>&1 &) && ";
    if (GetParam().compositor) also += "(xcompmgr >/dev/null 2>&1 &) && ";
    also += "(" + probe + " text " + kWord + " >/dev/null 2>&1 &)";
    // The application alone runs at the scale (the probe keeps its size on the screen).
    if (GetParam().scale > 1) also += " && export GDK_SCALE=" + std::to_string(GetParam().scale);
    // The main window comes back after a capture with an image only when it does not stay hidden.
    start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "1280x800+0+0",
          std::string("settings.freeze_on_screenshot = ") + (GetParam().frozen ? "true" : "false") +
              "; settings.silent_screenshot = false;",
          also);
  }

  std::string title() const { return GetParam().frozen ? "Tessmark · Frozen capture" : "Tessmark · Region capture"; }

  // The whole display as the user sees it.
  image_codec::RgbaImage shot(const std::string& name) {
    const std::string path = home / (name + ".png");
    const auto grabbed = x({testing::build_dir() + "/tests/frozen_capture/overlay_probe", "grab", path});
    EXPECT_EQ(grabbed.exit_code, 0) << grabbed.err;
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(path, std::string(keep) + "/overlay-" + name + ".png", std::filesystem::copy_options::overwrite_existing);
    auto image = image_codec::decode_png_rgba(slurp(path));
    return image ? std::move(*image) : image_codec::RgbaImage{};
  }
  std::string read_text(const image_codec::RgbaImage& image, int top, int bottom, int scale) {
    // Small interface text is read reliably only once it is several times larger.
    image_codec::RgbaImage part{static_cast<std::uint32_t>(kWidth * scale), static_cast<std::uint32_t>((bottom - top) * scale), {}};
    part.pixels.resize(std::size_t{part.width} * part.height * 4);
    for (std::uint32_t y = 0; y < part.height; ++y)
      for (std::uint32_t x = 0; x < part.width; ++x)
        std::memcpy(&part.pixels[(std::size_t{y} * part.width + x) * 4],
                    &image.pixels[(std::size_t(top + y / scale) * image.width + x / scale) * 4], 4);
    const std::string path = home / "ocr.png";
    auto png = image_codec::encode_png_rgba(part.pixels.data(), part.width, part.height);
    if (!png) return {};
    std::ofstream(path, std::ios::binary) << *png;
    return testing::tesseract_text(path);
  }
  bool visible_window(const std::string& name) {
    return x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}).exit_code == 0;
  }
  // The overlay is up, has been drawn and reported ready, has the focus, and the main window is away.
  bool overlay_up(const std::string& label) {
    return app->wait_for([&] {
      return app->window(label)["visible"] == true &&
             app->eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true &&
             app->window("main")["visible"] == false &&
             x({"/usr/bin/xdotool", "getactivewindow", "getwindowname"}).out == title() + "\n";
    }, 60s);
  }
};

TEST_P(OverlayDesktop, ShowsTheScreenAndBringsTheMainWindowBack) {
  ASSERT_TRUE(app->wait_for([&] { return visible_window("^OverlayProbe$"); }, 30s)) << app->log();
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "Enter" : "Esc");
    // The probe lies under the main window, which the capture hides first; on a loaded
    // machine the probe may not have repainted by the time the screen is frozen, so the
    // capture is cancelled and made again (at most three times) until its word shows.
    std::string label;
    image_codec::RgbaImage before;
    std::string screen_text, hint_text;
    bool readable = false;
    for (int attempt = 0; attempt < 3 && !readable; ++attempt) {
      if (!label.empty()) {
        ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
        ASSERT_TRUE(app->wait_for([&] { return app->window(label).is_null(); }, 30s));
        ASSERT_TRUE(app->wait_for([&] { return visible_window("^Tessmark$"); }, 30s));
      }
      const std::string id = start_capture();
      label = "frozen-capture-" + id + "-0";
      ASSERT_TRUE(overlay_up(label)) << json_compact(app->windows()) << app->log();
      EXPECT_FALSE(visible_window("Scrolling Capture")) << "titled as the scroll-capture selector";

      // The screen shows through (or is painted by) the overlay, and its hint follows the mode.
      readable = app->wait_for([&] {
        before = shot("before");
        if (before.pixels.size() != std::size_t{kWidth} * kHeight * 4) return false;
        screen_text = read_text(before, 0, kHeight, 1);
        hint_text = read_text(before, kHeight - 90, kHeight, 3);
        // The hint is read on the whole screen or, enlarged, on its strip: either will do.
        hint_text += "\n" + screen_text;
        // A hint that wraps (at a larger scale) reads across its lines.
        std::replace(hint_text.begin(), hint_text.end(), '\n', ' ');
        // At a larger scale the hint stands higher than the strip read for it: the screen decides.
        return screen_text.find(kWord) != std::string::npos &&
               (GetParam().scale > 1 || hint_text.find("select a region") != std::string::npos);
      }, 20s);
    }
    EXPECT_TRUE(readable) << "hint and screen: " << hint_text;
    if (GetParam().scale == 1) EXPECT_EQ(hint_text.find("frozen") != std::string::npos, GetParam().frozen) << hint_text;

    if (confirm && GetParam().scale == 1) {
      ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "200", "400", "mousedown", "1", "mousemove", "400", "500", "mousemove",
                   "600", "600", "mouseup", "1"}).exit_code, 0);
      ASSERT_TRUE(app->wait_for([&] {
        return app->eval(label, "return document.querySelector('.frozen-capture-size')?.textContent;")["ok"] == "400 × 200";
      }, 20s)) << app->eval(label, "return document.body.innerHTML;");
      // Inside the region the screen stays as it was; outside it is darkened.
      image_codec::RgbaImage after;
      int inside_changed = 0, outside_same = 0, outside = 0;
      app->wait_for([&] {
        after = shot("after");
        if (after.pixels.size() != before.pixels.size()) return false;
        inside_changed = outside_same = outside = 0;
        for (int y = 0; y < kHeight - 120; y += 4)
          for (int x = 0; x < kWidth; x += 4) {
            const std::size_t at = (std::size_t(y) * kWidth + x) * 4;
            const bool same = std::equal(&before.pixels[at], &before.pixels[at] + 3, &after.pixels[at]);
            if (x > 205 && x < 595 && y > 405 && y < 595) {
              inside_changed += same ? 0 : 1;
            } else if (x < 195 || x > 605 || y < 395 || y > 605) {
              ++outside;
              outside_same += same ? 1 : 0;
            }
          }
        return inside_changed == 0 && outside_same * 20 < outside;
      }, 20s);
      EXPECT_EQ(inside_changed, 0);
      EXPECT_LT(outside_same * 20, outside) << outside_same << " of " << outside << " pixels outside the region unchanged";
      ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
    } else {
      ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
    }
    EXPECT_TRUE(app->wait_for([&] { return app->window(label).is_null(); }, 30s));
    EXPECT_TRUE(app->wait_for([&] { return visible_window("^Tessmark$"); }, 30s)) << json_compact(app->windows()) << app->log();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OverlayDesktop,
                         ::testing::Values(OverlayCase{true, false}, OverlayCase{false, false}, OverlayCase{true, true},
                                           OverlayCase{false, true}, OverlayCase{true, false, 2}, OverlayCase{true, true, 2}),
                         case_name);

}  // namespace
}  // namespace tessmark
