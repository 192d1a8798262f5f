// Recording shortcuts in the window as a user does, from a fresh HOME under a window manager that
// holds PrtSc for itself (openbox binds it): real clicks on "Record", real key presses, what
// the screen shows while recording and after; the output rows too; the Super key named Super;
// after a restart the recorded shortcut works and recording still records.
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

class ShortcutRecorderDesktop : public AppPageTest {
 protected:
  // Clicks the element `selector` with the real pointer, after bringing it into view.
  void click(const std::string& selector) {
    page("document.querySelector(" + json_compact(Json(selector)) + ")?.scrollIntoView({block: 'center'}); "
         "await new Promise((r) => setTimeout(r, 400)); return true;");
    const Json at = page(centre_of_script(selector));
    ASSERT_FALSE(at.is_null()) << selector;
    const WindowPlace place = main_window_place(x_env);
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(place.x + at["x"].get<int>()), std::to_string(place.y + at["y"].get<int>())}), 0);
    ASSERT_EQ(xdotool({"click", "1"}), 0);
  }
  void open_tab(const std::string& tab) {
    page("await openSettings(); return true;");
    const auto shown = [&] {
      return page("return !!document.querySelector('.settings-content[data-settings-content=\"" + tab + "\"] [data-shortcut-recorder]');") == true;
    };
    // On a loaded machine the dialog may still be opening where the pointer lands: click again
    // until the tab shows.
    ASSERT_TRUE(app->wait_for([&] {
      click("[data-settings-nav=\"" + tab + "\"]");
      return app->wait_for(shown, 5s);
    }, 90s));
  }
  // The text tesseract reads on the screen around recorder `name`.
  std::string recorder_on_screen(const std::string& name) {
    const std::string selector = "[data-shortcut-recorder=\"" + name + "\"]";
    const Json box = page("return document.querySelector(" + json_compact(Json(selector)) + ").getBoundingClientRect().toJSON();");
    const auto shot = window_shot(*app, "main", home / "recorder.png", "recorder-" + name + ".png");
    ScreenBox b = box_of(box);
    b.left -= 6, b.top -= 6, b.right += 6, b.bottom += 6;
    return read_screen_text(shot, b, 3, home / "ocr.png");
  }
  // Records `keys` on recorder `name` (its button, or the recorder itself for the inline look).
  void record(const std::string& name, const std::string& button, const std::string& keys, const std::string& shown) {
    SCOPED_TRACE(name + " " + keys);
    const std::string selector = "[data-shortcut-recorder=\"" + name + "\"]";
    // As with the tabs: clicked again until it records.
    ASSERT_TRUE(app->wait_for([&] {
      click(button);
      return app->wait_for([&] { return page("return !!document.querySelector('" + selector + ".recording');") == true; }, 5s);
    }, 90s)) << page("return document.body.innerText.slice(0, 400);");
    std::string seen;
    EXPECT_TRUE(app->wait_for([&] { return reads(seen = recorder_on_screen(name), "Press shortcut"); }, 60s)) << seen;
    ASSERT_EQ(xdotool({"key", keys}), 0);
    ASSERT_TRUE(app->wait_for([&] { return page("return !document.querySelector('" + selector + ".recording');") == true; }, 60s));
    EXPECT_TRUE(app->wait_for([&] { return reads(seen = recorder_on_screen(name), shown); }, 60s)) << seen;
  }
};

TEST_F(ShortcutRecorderDesktop, KeyPressesInTheWindowAreRecordedSavedAndWorkAfterARestart) {
  start("", std::string(" && unset LC_ALL LC_MESSAGES && export LANG=en_US.UTF-8") + kWithOpenbox);
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 60s));
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "en-US"; }, 60s));

  // The main screenshot row also takes PrtSc alone, which openbox holds: recording still records.
  open_tab("shortcuts");
  record("screenshot", "[data-shortcut-recorder=\"screenshot\"] button", "ctrl+alt+q", "Ctrl+Alt+Q");
  EXPECT_TRUE(app->wait_for([&] { return stored("screenshot_shortcut") == "Ctrl+Alt+Q"; }, 60s)) << stored("screenshot_shortcut");
  // The Super key is called Super on screen.
  record("text_paste", "[data-shortcut-recorder=\"text_paste\"] button", "alt+super+k", "Alt+Super+K");
  EXPECT_TRUE(app->wait_for([&] { return stored("text_paste_shortcut") == "Alt+Super+K"; }, 60s)) << stored("text_paste_shortcut");
  EXPECT_EQ(page("return document.querySelector('[data-shortcut-recorder=\"text_paste\"] kbd').textContent;"), "Alt+Super+K");

  // An output shortcut: the inline key button of the image mode.
  open_tab("output_shortcuts");
  record("output_image", "[data-shortcut-recorder=\"output_image\"]", "ctrl+alt+6", "Ctrl+Alt+6");
  EXPECT_TRUE(app->wait_for([&] { return stored("local_screenshot_output_shortcuts")["image"] == "Ctrl+Alt+6"; }, 60s))
      << stored("local_screenshot_output_shortcuts");

  // After a restart the recorded shortcut starts a capture, and recording still records.
  restart(kWithOpenbox);
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 60s));
  EXPECT_EQ(stored("screenshot_shortcut"), "Ctrl+Alt+Q");
  page("window.__shots = 0; await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', () => { window.__shots += 1; }); return true;");
  ASSERT_EQ(xdotool({"key", "ctrl+alt+q"}), 0);
  EXPECT_TRUE(app->wait_for([&] { return page("return window.__shots;").get<int>() >= 1; }, 60s)) << app->log();
  // The capture it started is cancelled with Escape on its overlay, and the window comes back.
  const auto overlay_open = [&] {
    for (const auto& w : app->windows())
      if (w["label"].get<std::string>().starts_with("frozen-capture")) return true;
    return false;
  };
  app->wait_for(overlay_open, 20s);
  ASSERT_TRUE(app->wait_for([&] {
    if (!overlay_open()) return true;
    // Typed keys, not ones sent to a window: a window ignores sent events.
    xdotool({"search", "--onlyvisible", "--name", "^Tessmark · ", "windowactivate", "--sync"});
    xdotool({"key", "Escape"});
    return false;
  }, 60s));
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 60s));
  open_tab("shortcuts");
  EXPECT_EQ(page("return document.querySelector('[data-shortcut-recorder=\"screenshot\"] kbd').textContent;"), "Ctrl+Alt+Q");
  record("path_reference", "[data-shortcut-recorder=\"path_reference\"] button", "ctrl+alt+u", "Ctrl+Alt+U");
  EXPECT_TRUE(app->wait_for([&] { return stored("path_ref_shortcut") == "Ctrl+Alt+U"; }, 60s)) << stored("path_ref_shortcut");
}

// With nothing else holding PrtSc (no window manager binds it here), PrtSc alone is recorded like
// any other key, saved, and then starts a capture when pressed.
TEST_F(ShortcutRecorderDesktop, PrtScAloneIsRecordedAndThenCaptures) {
  start(R"({"language":"en_US"})");
  if (HasFatalFailure()) return;
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  ASSERT_EQ(xdotool({"search", "--onlyvisible", "--name", "^Tessmark$", "windowfocus", "--sync"}), 0);
  page(R"(
    await openSettings();
    document.querySelector('[data-settings-nav="shortcuts"]').click();
    (await wait(() => document.querySelector('[data-shortcut-recorder="screenshot"] button'))).click();
    await wait(() => document.querySelector('[data-shortcut-recorder="screenshot"].recording'));
    return true;)");
  ASSERT_EQ(xdotool({"key", "Print"}), 0);
  EXPECT_TRUE(app->wait_for([&] { return stored("screenshot_shortcut") == "PrintScreen"; }, 30s))
      << stored("screenshot_shortcut") << page("return document.querySelector('[data-shortcut-recorder=\"screenshot\"]').outerHTML;");
  window_shot(*app, "main", home / "prtsc.png", "recorded-prtsc-en.png");
  page("window.__shots = 0; await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', () => { window.__shots += 1; }); return true;");
  int presses = 0;
  EXPECT_TRUE(app->wait_for([&] {
    ++presses;
    xdotool({"key", "Print"});
    return app->wait_for([&] { return page("return window.__shots;").get<int>() >= 1; }, 3s);
  }, 30s)) << app->log();
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace tessmark
