// The main window's title bar as a user meets it under a window manager, from a fresh HOME: at
// the smallest size the window allows, in both languages, every control's box lies inside the
// window and is drawn there (read back from a screenshot); the controls keep their places
// across the views; a click on the bar is a click, and only a press that travels moves the window.
#include <string>
#include <vector>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

// Every control of the title bar that is laid out, with its box in page pixels.
const char* kBarControls = R"(
  return [...document.querySelectorAll('.topbar-title, .topbar-navigation .ant-segmented-item, .topbar button')]
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => ({name: el.dataset.topbarAction || el.getAttribute('aria-label') || el.textContent.trim() || el.className,
                   ...el.getBoundingClientRect().toJSON()}));)";

// Where each action, window control and main-view tab sits, per view of the window.
const char* kPlacesPerView = R"(
  const places = () => [...document.querySelectorAll('.topbar [data-topbar-action], .topbar .window-controls button, .topbar-navigation .ant-segmented-item')]
    .map((e) => (e.dataset.topbarAction || e.getAttribute('aria-label') || e.textContent.trim()) + '@' + Math.round(e.getBoundingClientRect().left))
    .join(' ');
  const out = {};
  for (const option of ['image', 'paste', 'path', 'transfer', 'ai']) {
    document.querySelector(`[data-workspace-option="${option}"]`).click();
    await wait(() => document.querySelector('.main-content')?.dataset.option === option);
    await new Promise((r) => setTimeout(r, 300));
    out[option] = places();
  }
  document.querySelectorAll('.topbar-navigation .ant-segmented-item input')[1].click();
  await wait(() => document.querySelector('.pdf-view')?.getClientRects().length > 0);
  await new Promise((r) => setTimeout(r, 500));
  out.pdf = places();
  document.querySelectorAll('.topbar-navigation .ant-segmented-item input')[0].click();
  await wait(() => document.querySelector('.main-content')?.getClientRects().length > 0);
  document.querySelector('[data-workspace-option="image"]').click();
  return out;)";

class TitleBarTest : public AppPageTest {
 protected:
  // A fresh HOME under `lang`, openbox managing the window, the window shown.
  void start_fresh(const std::string& lang) {
    start("", " && unset LC_ALL LC_MESSAGES && export LANG=" + lang + kWithOpenbox);
    page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
    ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 30s));
    ASSERT_TRUE(app->wait_for([&] { return page("return !!document.querySelector('.topbar [data-topbar-action=settings]');") == true; }, 30s));
  }
  // Asks the window manager for `width` x `height` and waits until the page has that size or
  // the one the window allows instead; answers the page's size.
  std::pair<int, int> resize(int width, int height) {
    const std::string id = main_window_place(x_env).id;
    xdotool({"windowsize", "--sync", id, std::to_string(width), std::to_string(height)});
    Json size;
    std::string last;
    app->wait_for([&] {
      // Settled once two reads a moment apart agree.
      size = page("await new Promise((r) => setTimeout(r, 300)); return [innerWidth, innerHeight];");
      const std::string now = json_compact(size);
      const bool same = now == last;
      last = now;
      return same;
    }, 20s);
    return {size[0].get<int>(), size[1].get<int>()};
  }
  // Presses at page point (x, y), moves by (dx, dy) in `steps` and releases, with the real pointer.
  void press_and_move(int x, int y, int dx, int dy, int steps) {
    const WindowPlace place = main_window_place(x_env);
    xdotool({"mousemove", "--sync", std::to_string(place.x + x), std::to_string(place.y + y)});
    xdotool({"mousedown", "1"});
    for (int i = 0; i < steps; ++i) {
      xdotool({"mousemove_relative", "--", std::to_string(dx / steps), std::to_string(dy / steps)});
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    xdotool({"mouseup", "1"});
  }
};

struct BarCase {
  const char* lang;
  const char* html_lang;
  bool english;
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << "LANG=" << c.lang; }


class TitleBarFit : public TitleBarTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(TitleBarFit, EveryControlLiesInsideTheSmallestWindow) {
  const BarCase& c = GetParam();
  start_fresh(c.lang);
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == c.html_lang; }, 30s));
  // Smaller than the window allows: the window manager keeps the smallest size the window sets.
  const auto [width, height] = resize(400, 300);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 550);

  const Json controls = page(kBarControls);
  ASSERT_GE(controls.size(), 15u) << controls;  // title, two tabs, tools, status, eight actions, four window controls
  const Json drag = page("return document.querySelector('.topbar-drag').getBoundingClientRect().toJSON();");
  EXPECT_GE(drag["width"].get<double>(), 24) << "the bar keeps a place to drag the window by";
  const auto shot = window_shot(*app, "main", home / "title-bar.png", std::string("title-bar-") + c.html_lang + ".png");
  ASSERT_EQ(shot.width, static_cast<std::uint32_t>(width));
  const int bg_x = static_cast<int>(drag["left"].get<double>() + drag["width"].get<double>() / 2), bg_y = 4;
  for (const auto& control : controls) {
    SCOPED_TRACE(json_compact(control));
    const ScreenBox box = box_of(control);
    EXPECT_GE(box.left, 0);
    EXPECT_LE(box.right, width);
    EXPECT_GE(box.top, 0);
    EXPECT_LE(box.bottom, 45);
    // Drawn where its box says: the icon or label differs from the bar's background.
    EXPECT_GT(ink_pixels(shot, box, bg_x, bg_y), 8);
  }
  const std::string bar_text = read_screen_text(shot, {0, 0, width, 44}, 3, home / "ocr.png");
  EXPECT_TRUE(reads(bar_text, "Tessmark")) << bar_text;
  if (c.english) {
    EXPECT_TRUE(reads(bar_text, "Content tools")) << bar_text;
    // The Screenshots tab reads in English through and through.
    const Json tab = page(R"(
      await openSettings();
      document.querySelector('[data-settings-nav="screenshot"]').click();
      const content = await wait(() => document.querySelector('.settings-content[data-settings-content="screenshot"]'));
      await wait(() => content.innerText.includes('Automatic scroll capture speed'));
      const row = [...content.querySelectorAll('*')].find((e) => e.childElementCount === 0 && e.textContent.trim() === 'Automatic scroll capture speed');
      row.scrollIntoView({block: 'center'});
      // The dialog may still be zooming in: measure once the label stands still at full size.
      let last = '';
      await wait(() => {
        const r = row.getBoundingClientRect();
        const now = JSON.stringify(r.toJSON());
        const still = r.height >= 12 && now === last;
        last = now;
        return still;
      });
      return {cjk: content.innerText.match(/[\u3400-\u9fff]+/g) ?? [], row: row.getBoundingClientRect().toJSON()};)");
    EXPECT_EQ(tab["cjk"], Json::array());
    ScreenBox row = box_of(tab["row"]);
    row.left -= 4, row.top -= 4, row.right += 8, row.bottom += 4;
    std::string row_text;
    EXPECT_TRUE(app->wait_for([&] {
      const auto dialog_shot = window_shot(*app, "main", home / "screenshots-tab.png", "screenshots-tab-en-US.png");
      return reads(row_text = read_screen_text(dialog_shot, row, 3, home / "ocr.png"), "Automatic scroll capture speed");
    }, 20s)) << row_text;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, TitleBarFit,
                         ::testing::Values(BarCase{"zh_CN.UTF-8", "zh-CN", false}, BarCase{"en_US.UTF-8", "en-US", true}),
                         [](const auto& info) { return std::string(info.param.english ? "English" : "Chinese"); });

TEST_F(TitleBarTest, ControlsKeepTheirPlacesAndAClickIsAClick) {
  start_fresh("en_US.UTF-8");
  for (const auto& [width, height] : {std::pair{1100, 750}, std::pair{900, 550}}) {
    SCOPED_TRACE(width);
    resize(width, height);
    const Json places = page(kPlacesPerView);
    ASSERT_TRUE(places.is_object()) << places;
    for (const auto& [view, shown] : places.items()) EXPECT_EQ(shown, places["image"]) << view;
  }

  // A click on the navigation switches the view at once, and the window stays where it is.
  const WindowPlace before = main_window_place(x_env);
  const Json pdf_tab = page(centre_of_script(".topbar-navigation label.ant-segmented-item:nth-of-type(2)"));
  ASSERT_FALSE(pdf_tab.is_null());
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(before.x + pdf_tab["x"].get<int>()), std::to_string(before.y + pdf_tab["y"].get<int>())}), 0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
  EXPECT_TRUE(app->wait_for([&] { return page("return document.querySelector('.pdf-view')?.getClientRects().length > 0;") == true; }, 10s));
  // A click, and a press that moves less than the threshold, on the bar's own space move nothing.
  const Json title = page(centre_of_script(".topbar-title"));
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(before.x + title["x"].get<int>()), std::to_string(before.y + title["y"].get<int>())}), 0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
  const Json filler = page(centre_of_script(".topbar-drag"));
  press_and_move(filler["x"].get<int>(), filler["y"].get<int>(), 3, 0, 1);
  std::this_thread::sleep_for(500ms);
  WindowPlace after = main_window_place(x_env);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  // A press that travels drags the window along.
  press_and_move(filler["x"].get<int>(), filler["y"].get<int>(), 40, 40, 8);
  EXPECT_TRUE(app->wait_for([&] {
    after = main_window_place(x_env);
    return after.x > before.x + 20 && after.y > before.y + 20;
  }, 10s)) << before.x << "," << before.y << " -> " << after.x << "," << after.y;
}

}  // namespace
}  // namespace tessmark
