// The main views in WebKitGTK in both languages, with screenshots: every workspace in both browse
// modes and the PDF view, each inspected for raw message keys among the texts on screen.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/screen_texts.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

using screen_texts::in_page;
using screen_texts::kScreenTexts;
using screen_texts::message_keys;
using screen_texts::raw_keys;

// Changes the language alone and keeps the other settings. It neither checks the script's answer
// nor waits for the page to redraw, so the caller must wait for the document's lang attribute
// before it looks at any text.
void set_language(RunningApp& app, const std::string& language) {
  in_page(app, R"(
    const settings = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...settings, language: )" + json_compact(Json(language)) + R"(}});
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
    return true;)");
}

// One application serves both languages, and its state carries over from screen to screen, so each
// round sets up the mode, main view and option it needs. Seven screens in two languages make 14
// pictures, or 12 without the combined one. The assertions are in the test body, so a fatal one
// ends the whole walk.
TEST(LanguageScreens, MainViewsShowNoRawKeysInEitherLanguage) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return in_page(app, "return !!document.querySelector('[data-workspace-option]')") == true; }));
  // A shown window paints and animates as a user sees it; a few records give the lists rows.
  in_page(app, R"(
    await __TESSMARK_IPC__.invoke('show_main_window');
    for (const content of ['meeting notes', 'a second pasted text']) await __TESSMARK_IPC__.invoke('save_text_snippet', {content});
    return true;)");
  const auto keys = message_keys();
  // Too small a key set would hide raw keys instead of finding them.
  ASSERT_GT(keys.size(), 1000u);

  // An empty `mode` leaves the browse mode as it stands, and an empty `option` means that no
  // workspace is chosen and the PDF view is awaited instead.
  struct Screen {
    std::string name, mode, option, main_view;
  };
  const std::vector<Screen> screens = {
      {"image", "separate", "image", "instant"}, {"paste", "separate", "paste", "instant"}, {"path", "separate", "path", "instant"},
      {"transfer", "separate", "transfer", "instant"}, {"ai", "separate", "ai", "instant"},
      {"content", "combined", "content", "instant"}, {"pdf", "", "", "pdf"},
  };
  // Combined browsing needs a back end that saves the browse mode.
  const bool can_save = in_page(app, R"(
    return await __TESSMARK_IPC__.invoke('save_content_preferences', {workspaceOrder: null, browseMode: null})
      .then(() => true, (e) => !String(e).includes('not found'));)") == true;
  // A refusal other than "not found" still counts as able to save, since the command exists. The
  // note keeps the shorter run from passing unnoticed.
  if (!can_save) std::fprintf(stderr, "note: this back end cannot save content preferences; combined screens left out\n");
  for (const std::string language : {"zh_CN", "en_US"}) {
    set_language(app, language);
    const std::string lang_attr = language == "zh_CN" ? "zh-CN" : "en-US";
    ASSERT_TRUE(app.wait_for([&] { return in_page(app, "return document.documentElement.lang") == lang_attr; }, 15s));
    for (const auto& screen : screens) {
      SCOPED_TRACE(language + " " + screen.name);
      if (screen.mode == "combined" && !can_save) continue;
      // The control is a toggle, so it is clicked only when the stored mode differs. The second
      // language starts in the combined mode left by the first, and its "image" screen switches
      // back to separate.
      if (!screen.mode.empty()) in_page(app, "const mode = " + json_compact(Json(screen.mode)) + R"(;
        const now = (await __TESSMARK_IPC__.invoke('get_content_preferences')).browseMode;
        if (now !== mode) document.querySelector('.browse-mode-switch')?.click();
        return true;)");
      if (!screen.mode.empty()) {
        // The mode was read from the back end; this waits until the page itself shows it.
        ASSERT_TRUE(app.wait_for([&] {
          return in_page(app, "return document.querySelector('.workspace-mode-switcher')?.dataset.browseMode") == screen.mode;
        }, 15s));
      }
      // The main view is picked by position, 0 or 1, because its label changes with the language.
      const int label_index = screen.main_view == "pdf" ? 1 : 0;
      in_page(app, "document.querySelectorAll('.topbar-navigation .ant-segmented-item')[" + std::to_string(label_index) +
                       "]?.querySelector('input')?.click(); return true;");
      if (!screen.option.empty()) {
        in_page(app, "document.querySelector('[data-workspace-option=\"" + screen.option + "\"]')?.click(); return true;");
        ASSERT_TRUE(app.wait_for([&] {
          return in_page(app, "return document.querySelector('.main-content')?.dataset.option") == screen.option;
        }, 15s));
      } else {
        // Tests that the view is laid out, as an element present but hidden has no client
        // rectangles.
        ASSERT_TRUE(app.wait_for([&] { return in_page(app, "return document.querySelector('.pdf-view')?.getClientRects().length > 0") == true; }, 15s));
      }
      std::this_thread::sleep_for(700ms);  // lazy panels and lists settle
      const std::string shot = home / (screen.name + "-" + language + ".png");
      const Json snap = app.snapshot("main", shot);
      ASSERT_TRUE(snap.contains("ok")) << json_compact(snap);
      EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
      if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR")) {
        // Copied out of the test's temporary home into the folder named by the variable, which has
        // to exist already.
        std::filesystem::copy_file(shot, std::string(keep) + "/" + screen.name + "-" + language + ".png",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      const Json texts = in_page(app, kScreenTexts);
      ASSERT_TRUE(texts.is_array()) << json_compact(texts);
      // Without this, a view that drew nothing would satisfy the key check below.
      EXPECT_FALSE(texts.empty());
      EXPECT_EQ(raw_keys(texts, keys), std::vector<std::string>{}) << json_compact(texts);
    }
  }
}

}  // namespace
}  // namespace tessmark
