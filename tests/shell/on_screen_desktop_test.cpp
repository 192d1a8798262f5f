// What the display shows of the main window, read from a grab of the whole screen rather than
// from the page's own snapshot: a web view that composites wrongly can leave the window blank on
// screen while its snapshots still look right.
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"

namespace tessmark {
namespace {

class OnScreen : public AppPageTest {
 protected:
  // The whole display as the user sees it; empty when the grab failed.
  image_codec::RgbaImage grab(const std::string& name) {
    const std::string path = home / (name + ".png");
    if (testing::run_process({testing::build_dir() + "/tests/frozen_capture/overlay_probe", "grab", path}, "", x_env).exit_code != 0)
      return {};
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(path, std::string(keep) + "/on-screen-" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    auto image = image_codec::decode_png_rgba(slurp(path));
    return image ? std::move(*image) : image_codec::RgbaImage{};
  }
  // Whether the display reads `words` somewhere, grabbed again until it does (or a minute passed).
  bool screen_reads(const std::string& name, const std::string& words, std::string& seen) {
    return app->wait_for([&] {
      const auto shot = grab(name);
      if (shot.pixels.empty()) return false;
      seen = read_screen_text(shot, {0, 0, static_cast<int>(shot.width), static_cast<int>(shot.height)}, 2, home / "ocr.png");
      return reads(seen, words);
    }, 60s);
  }
};

TEST_F(OnScreen, TheMainWindowAndADialogOverItAreDrawnOnTheDisplay) {
  start(R"({"language": "en_US"})");
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  std::string seen;
  EXPECT_TRUE(screen_reads("main", "Content tools", seen)) << seen;
  // The settings dialog lies over a dimmed window: both are drawn.
  page("await openSettings(); return true;");
  EXPECT_TRUE(screen_reads("settings", "Appearance", seen)) << seen;
  EXPECT_TRUE(reads(seen, "Settings")) << seen;
}

}  // namespace
}  // namespace tessmark
