// Toasts of work in progress give way when the work ends: a batch recognition of two images
// waiting for text shows "Recognizing 1/2", "2/2", then its result, which closes by itself; the
// window's corner is read back from screenshots while it runs and after it ended.
#include <iostream>
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

// Two image records without text, as an earlier session with recognition off leaves them.
const char* kImagesWaitingForText = R"(
  for (const [i, words] of ['Quarterly invoice', 'Total amount'].entries()) {
    const canvas = document.createElement('canvas');
    canvas.width = 360; canvas.height = 80;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 360, 80); g.fillStyle = '#000'; g.font = '32px sans-serif'; g.fillText(words, 16, 52);
    const saved = await ipc('save_ocr_image', {imageBase64: canvas.toDataURL('image/png').split(',')[1], filename: `waiting-${i}.png`});
    await ipc('create_history_record', {record: {id: `waiting-${i}`, timestamp: Date.now() - 2000 + i, result: '', versions: [],
      imagePath: saved.path, imageAssetFilePk: saved.assetFilePk}, captureId: null});
  }
  return true;)";

class FinishedWorkToast : public AppPageTest {};

TEST_F(FinishedWorkToast, TheBatchToastClosesByItselfOnceTheBatchEnds) {
  start("", std::string(" && unset LC_ALL LC_MESSAGES && export LANG=en_US.UTF-8") + kWithOpenbox);
  ASSERT_EQ(page(kImagesWaitingForText), true);
  restart();
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  // The engine is ready and the list offers the two images waiting for text.
  ASSERT_TRUE(app->wait_for([&] { return page("return document.querySelector('.ocr-runtime-selector')?.dataset.status ?? null;") == "ready"; }, 120s));
  Json button;
  ASSERT_TRUE(app->wait_for([&] { return !(button = page(centre_of_script("[data-action=recognize-loaded]"))).is_null(); }, 30s));
  page(R"(window.__toasts = [];
    new MutationObserver(() => {
      const text = [...document.querySelectorAll('.ant-notification-notice, .ant-message-notice')].map((e) => e.innerText.trim()).join(' | ');
      if (window.__toasts.at(-1) !== text) window.__toasts.push(text);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
    return true;)");
  const WindowPlace place = main_window_place(x_env);
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(place.x + button["x"].get<int>()), std::to_string(place.y + button["y"].get<int>())}), 0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);

  // While it runs, the corner says so on the screen.
  const auto corner = [&](const std::string& name) {
    const auto shot = window_shot(*app, "main", home / (name + ".png"), "batch-toast-" + name + ".png");
    return read_screen_text(shot, {static_cast<int>(shot.width) / 2, static_cast<int>(shot.height) - 200, static_cast<int>(shot.width),
                                   static_cast<int>(shot.height)}, 2, home / "ocr.png");
  };
  // Two small images may be recognised before the first screenshot is read: the corner is
  // only required to show the progress while the batch is still running.
  const auto finished = [&] { return page("return window.__toasts.some((t) => t.includes('Batch OCR finished'));") == true; };
  std::string running;
  bool ended_first = false;
  EXPECT_TRUE(app->wait_for([&] {
    if (reads(running = corner("running"), "Recognizing")) return true;
    return ended_first = finished();
  }, 60s)) << running << json_compact(page("return window.__toasts;"));
  if (ended_first) std::cout << "the batch ended before the corner was read: " << running << "\n";
  ASSERT_TRUE(app->wait_for(finished, 120s))
      << json_compact(page("return window.__toasts;"));
  // Then the corner clears by itself: no toast is left, on the page or on the screen.
  EXPECT_TRUE(app->wait_for([&] { return page("return document.querySelectorAll('.ant-notification-notice, .ant-message-notice').length;") == 0; }, 20s))
      << json_compact(page("return window.__toasts;"));
  const std::string after = corner("ended");
  EXPECT_FALSE(reads(after, "Batch") || reads(after, "Recognizing")) << after;
  const Json seen = page("return window.__toasts.filter((t) => t);");
  EXPECT_NE(json_compact(seen).find("Recognizing 1/2"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tessmark
