// The recording HUD as it lands on the display, under openbox alone and with a compositing
// manager: a grab of the whole screen shows its card drawn (its words readable, not a black
// box), only the card takes the pointer, the card covers no button of the main window, and its
// main button shows the accent colour.
#include <sstream>

#include "image_codec/image_codec.h"
#include "testing/running_app.h"
#include "testing/screen_reading.h"

namespace tessmark {
namespace {

constexpr const char* kHud = "screenshot-recording";

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool overlaps(const Rect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

struct HudCase {
  bool compositor;
  int scale = 1;  // GDK_SCALE of the application
};

class HudOnScreenDesktop : public ::testing::TestWithParam<HudCase> {
 protected:
  void SetUp() override {
    AppDisplay display;
    display.prepare = "(openbox >/dev/null 2>&1 &) && sleep 1";
    if (GetParam().compositor) display.prepare += " && (xcompmgr -n >/dev/null 2>&1 &) && sleep 1";
    if (scale > 1) {
      display.env = {"GDK_SCALE=" + std::to_string(scale)};
      display.screen = "2560x1600x24";
    }
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    x_env = {"DISPLAY=" + app->app_environment("DISPLAY"), "XAUTHORITY=" + app->app_environment("XAUTHORITY")};
    const Json epoch = app->eval("main", "return Date.now() + 1000000;");
    ASSERT_TRUE(epoch.contains("ok")) << epoch;
    epoch_ = epoch["ok"].get<std::int64_t>();
  }

  void publish(bool expanded) {
    const Json s{{"epoch", epoch_},        {"revision", ++revision_}, {"sessionId", "hud-screen"}, {"sources", Json::object()},
                 {"items", Json::array()}, {"phase", "recording"},   {"mode", "ocr_plaintext"},  {"count", 0},
                 {"readyCount", 0},         {"pendingCount", 0},      {"capturePending", false},   {"hudVisible", true},
                 {"hudExpanded", expanded}, {"hideOnCapture", false}, {"showTooltips", true},      {"language", "en_US"},
                 {"shortcut", ""},          {"theme", "light"}};
    const Json r = app->eval("main", "return await __TESSMARK_IPC__.invoke('update_screenshot_recording_hud', {snapshot: " +
                                         json_compact(s) + "});");
    ASSERT_TRUE(r.contains("ok")) << r << app->log();
  }

  testing::ProcessResult x(const std::vector<std::string>& argv) { return testing::run_process(argv, "", x_env); }

  // The visible top-level window whose title is "Tessmark" and whose size is (not) that of the HUD.
  std::optional<Rect> window_rect(bool hud) {
    const auto found = x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$"});
    std::istringstream ids(found.out);
    std::string id;
    while (ids >> id) {
      const auto info = x({"/usr/bin/xwininfo", "-id", id});
      Rect r;
      auto field = [&](const std::string& name) {
        const std::size_t at = info.out.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.out.c_str() + at + name.size());
      };
      r.x = field("Absolute upper-left X:");
      r.y = field("Absolute upper-left Y:");
      r.width = field("Width:");
      r.height = field("Height:");
      if (r.width <= 0) continue;
      if ((r.width < 1000 && r.height < 1000) != hud) continue;
      if (hud) hud_id = std::stoul(id);
      return r;
    }
    return std::nullopt;
  }

  // The top-level window (its window manager's frame) the pointer is over at (x, y).
  std::string window_under(int px, int py) {
    EXPECT_EQ(x({"/usr/bin/xdotool", "mousemove", std::to_string(px), std::to_string(py)}).exit_code, 0);
    const std::string where = x({"/usr/bin/xdotool", "getmouselocation", "--shell"}).out;
    const std::size_t at = where.find("WINDOW=");
    return at == std::string::npos ? where : where.substr(at, where.find('\n', at) - at);
  }

  image_codec::RgbaImage grab(const std::string& name) {
    const std::string path = home / (name + ".png");
    const auto grabbed = x({testing::build_dir() + "/tests/frozen_capture/overlay_probe", "grab", path});
    EXPECT_EQ(grabbed.exit_code, 0) << grabbed.err;
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(path, std::string(keep) + "/hud-" + name + ".png", std::filesystem::copy_options::overwrite_existing);
    auto image = image_codec::decode_png_rgba(slurp(path));
    return image ? std::move(*image) : image_codec::RgbaImage{};
  }

  static Rect overlap(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    return {left, top, std::max(0, std::min(a.x + a.width, b.x + b.width) - left), std::max(0, std::min(a.y + a.height, b.y + b.height) - top)};
  }

  // Share of the pixels in `r` that are nearly black.
  static double black_share(const image_codec::RgbaImage& image, const Rect& r) {
    int black = 0, all = 0;
    for (int y = std::max(0, r.y); y < std::min<int>(image.height, r.y + r.height); ++y)
      for (int x = std::max(0, r.x); x < std::min<int>(image.width, r.x + r.width); ++x) {
        const std::uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
        ++all;
        if (p[0] < 24 && p[1] < 24 && p[2] < 24) ++black;
      }
    return all ? double(black) / all : 1.0;
  }

  // The main window's buttons on the screen.
  std::vector<Rect> main_buttons(const Rect& main) {
    const Json rects = app->eval("main", R"(
      return [...document.querySelectorAll('button, [role="button"], [role="tab"], input')]
        .map((b) => b.getBoundingClientRect())
        .filter((r) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.left < innerWidth)
        .map((r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]);)");
    std::vector<Rect> out;
    for (const auto& r : rects.value("ok", Json::array()))
      out.push_back({main.x + r[0].get<int>() * scale, main.y + r[1].get<int>() * scale, r[2].get<int>() * scale, r[3].get<int>() * scale});
    return out;
  }

  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;
  std::int64_t epoch_ = 0;
  std::uint64_t revision_ = 0;
  unsigned long hud_id = 0;
  const int scale = GetParam().scale;
};

TEST_P(HudOnScreenDesktop, DrawsItsCardAndCoversNoButtonOfTheMainWindow) {
  // An accent other than the library's blue, which the HUD's main button must show.
  const Json saved = app->eval("main", R"(
    const loaded = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...loaded, accent_color: 'berry', language: 'en_US'}});
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
    return true;)");
  ASSERT_EQ(saved["ok"], true) << saved;
  const std::string colour_of_primary = R"(
    const probe = document.createElement('span');
    probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--primary');
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;)";
  Json accent;
  ASSERT_TRUE(app->wait_for([&] {
    accent = app->eval("main", "return document.documentElement.dataset.accentColor === 'berry';")["ok"] == true
                 ? app->eval("main", colour_of_primary)["ok"] : Json();
    return accent.is_string();
  }, 30s));
  for (const bool expanded : {false, true}) {
    SCOPED_TRACE(expanded ? "expanded" : "compact");
    publish(expanded);
    ASSERT_TRUE(app->wait_for([&] { return app->window(kHud)["visible"] == true; }, 30s)) << app->log();
    const std::string name = std::string(GetParam().compositor ? "composited-" : "plain-") + (expanded ? "expanded" : "compact") +
                             (scale > 1 ? "-scale" + std::to_string(scale) : "");
    std::optional<Rect> hud, main;
    Rect card;
    image_codec::RgbaImage screen;
    std::string text;
    const std::string words = expanded ? "Content recording" : "Recording";
    app->wait_for([&] {
      hud = window_rect(true);
      main = window_rect(false);
      const Json box = app->eval(kHud, "const r = document.querySelector('.recording-hud')?.getBoundingClientRect();"
                                       " return r ? [r.left, r.top, r.width, r.height].map(Math.round) : null;")["ok"];
      if (!hud || !main || !box.is_array()) return false;
      // Page pixels to the display's.
      card = {hud->x + box[0].get<int>() * scale, hud->y + box[1].get<int>() * scale, box[2].get<int>() * scale, box[3].get<int>() * scale};
      screen = grab(name);
      text = read_screen_text(screen, {card.x, card.y, card.x + card.width, card.y + card.height}, 3, home / "ocr.png");
      return reads(text, words) && black_share(screen, overlap(*hud, *main)) < 0.02;
    }, 30s);
    ASSERT_TRUE(hud && main) << x({"/usr/bin/xdotool", "search", "--name", "Tessmark"}).out;
    EXPECT_TRUE(reads(text, words)) << card << ": " << text;
    // Where the HUD lies over the main window nothing is black: neither an undrawn margin nor a card.
    EXPECT_LT(black_share(screen, overlap(*hud, *main)), 0.02) << *hud;
    // The card fills the window inside its margin, so nothing of the page lies outside it.
    EXPECT_EQ(card.width, hud->width - 32 * scale) << card;
    EXPECT_EQ(card.height, hud->height - 32 * scale) << card;
    // Alone, the window's visible shape is the card: its margin is not drawn black.
    if (!GetParam().compositor) {
      const std::string shape = x({"/usr/bin/xwininfo", "-shape", "-id", std::to_string(hud_id)}).out;
      EXPECT_NE(shape.find("Window shape extents:  " + std::to_string(card.width) + "x" + std::to_string(card.height) + "+" + std::to_string(16 * scale) + "+" + std::to_string(16 * scale)),
                std::string::npos) << shape;
    }
    // The pointer over the margin is over the main window, as in the main window's middle;
    // over the card it is not.
    const std::string margin = window_under(hud->x + 4, hud->y + 4);
    EXPECT_EQ(margin, window_under(main->x + main->width / 2, main->y + main->height / 2));
    EXPECT_NE(window_under(card.x + card.width / 2, card.y + 8), margin);
    EXPECT_EQ(app->eval(kHud, "return getComputedStyle(document.querySelector('.recording-hud .ant-btn-primary')).backgroundColor;")["ok"],
              accent) << "the HUD's main button in the accent colour";
    for (const Rect& button : main_buttons(*main)) EXPECT_FALSE(button.overlaps(card)) << "button " << button << " under the HUD " << card;
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, HudOnScreenDesktop, ::testing::Values(HudCase{false}, HudCase{true}, HudCase{false, 2}),
                         [](const auto& info) {
                           return std::string(info.param.compositor ? "WithCompositor" : "OpenboxAlone") +
                                  (info.param.scale > 1 ? "Scale" + std::to_string(info.param.scale) : "");
                         });

}  // namespace
}  // namespace tessmark
