// What lies over the main window, in the real window under Xvfb with default settings: the
// record preview, a drawer and the settings dialog hide the text behind them (read back from
// window snapshots and from grabs of the display), tooltips close when the window is hidden or
// their control goes, and a computer without an audio output is told so once, in the sound
// section of the Notifications tab, while collected items raise no sound warnings; and a window
// whose page process dies loads its page again.
#include <csignal>
#include <string>
#include <vector>

#include "image_codec/image_codec.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

// Page helpers of these tests: pasted texts through the real commands, and the points of a
// surface that lie over main-window text while the surface itself shows nothing there.
constexpr const char* kSurfaceHelpers = R"(
  const seedPastes = async () => {
    for (const text of ['Wombat ledger 93 with enough words to run under the panels',
                        'Quarterly invoice 4711 for the harbour office and its staff',
                        'Total amount 259 EUR payable within thirty days of receipt'])
      await ipc('save_text_snippet', {content: text});
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  // Whether the pixel at x, y lies wholly inside the surface's rounded border box, a pixel in from
  // its outline. The page's hit test counts the box's rounded-off corners as the surface's, and
  // an edge pixel a fraction outside blends with what lies behind, so which of those pixels meet
  // text would hang on where the surface lands.
  const covers = (surface, x, y) => {
    const b = surface.getBoundingClientRect(), style = getComputedStyle(surface), inset = 1;
    if (x < b.left + inset || x + 1 > b.right - inset || y < b.top + inset || y + 1 > b.bottom - inset) return false;
    const radii = (value) => {
      const [h, v = h] = value.split(' ');
      const length = (part, whole) => (part.endsWith('%') ? (parseFloat(part) / 100) * whole : parseFloat(part)) || 0;
      return [length(h, b.width), length(v, b.height)];
    };
    const corners = [
      [style.borderTopLeftRadius, 1, 1], [style.borderTopRightRadius, -1, 1],
      [style.borderBottomLeftRadius, 1, -1], [style.borderBottomRightRadius, -1, -1],
    ];
    for (const [value, sx, sy] of corners) {
      const [rx, ry] = radii(value);
      const a = rx - inset, c = ry - inset;
      if (a <= 0 || c <= 0) continue;
      const cx = sx > 0 ? b.left + rx : b.right - rx, cy = sy > 0 ? b.top + ry : b.bottom - ry;
      // The pixel's corner farthest into this rounded corner.
      const fx = sx > 0 ? x : x + 1, fy = sy > 0 ? y : y + 1;
      if ((fx - cx) * sx >= 0 || (fy - cy) * sy >= 0) continue;
      if (((fx - cx) / a) ** 2 + ((fy - cy) / c) ** 2 > 1) return false;
    }
    return true;
  };
  const probe = (selector) => {
    const surface = document.querySelector(selector);
    if (!surface) return null;
    const box = surface.getBoundingClientRect();
    const points = [];
    for (const el of document.querySelectorAll('.app-shell *')) {
      if (surface.contains(el) || !ownText(el)) continue;
      el.dataset.behindSurface = '1';
      const r = el.getBoundingClientRect();
      for (let y = Math.ceil(Math.max(r.top, box.top)); y < Math.min(r.bottom, box.bottom); y += 1)
        for (let x = Math.ceil(Math.max(r.left, box.left)); x < Math.min(r.right, box.right); x += 1) {
          const top = document.elementFromPoint(x, y);
          if (!top || !surface.contains(top) || !covers(surface, x, y)) continue;
          points.push([x, y]);
        }
    }
    const step = Math.max(1, Math.floor(points.length / 6000));
    return {points: points.filter((_, i) => i % step === 0), total: points.length};
  };
  const settled = async (selector) => {
    let last = '';
    await wait(() => {
      const el = document.querySelector(selector);
      const now = el ? JSON.stringify(el.getBoundingClientRect()) : '';
      const same = now !== '' && now === last;
      last = now;
      return same && !document.querySelector('.ant-drawer-panel-motion-right-appear, .ant-zoom-appear');
    });
    await new Promise((r) => setTimeout(r, 400));
  };
  const openTooltips = () => [...document.querySelectorAll('.ant-tooltip:not(.ant-tooltip-hidden)')]
    .filter((e) => e.getClientRects().length > 0).map((e) => e.innerText);
)";

class WindowSurfaces : public AppPageTest {
 protected:
  void SetUp() override { helpers = kSurfaceHelpers; }

  // The probed points of `selector` (over main-window text) that change when that text is made
  // transparent, in a snapshot of the window and on the display as the user sees it: none for a
  // surface nothing shows through.
  struct Seen {
    int points = 0;
    int differing = 0;            // in the window's snapshots
    int differing_on_screen = 0;  // where the display never showed what the page paints
    std::string examples;         // a few changed points: x,y
  };
  // The whole display; empty when the grab failed.
  image_codec::RgbaImage grab(const std::string& path) {
    if (testing::run_process({testing::build_dir() + "/tests/frozen_capture/overlay_probe", "grab", path}, "", x_env).exit_code != 0)
      return {};
    auto image = image_codec::decode_png_rgba(slurp(path));
    return image ? std::move(*image) : image_codec::RgbaImage{};
  }
  static bool differs(const image_codec::RgbaImage& a, const image_codec::RgbaImage& b, std::size_t x, std::size_t y) {
    if (x >= a.width || y >= a.height || a.width != b.width || a.height != b.height) return false;
    const std::size_t at = (y * a.width + x) * 4;
    return std::abs(a.pixels[at] - b.pixels[at]) > 2 || std::abs(a.pixels[at + 1] - b.pixels[at + 1]) > 2 ||
           std::abs(a.pixels[at + 2] - b.pixels[at + 2]) > 2;
  }
  // How many of `points` still differ between the page's snapshot at `snapshot` and the display
  // (grabbed to `grab_path`) once the display had a minute to show it: none when the window shows
  // on screen what the page paints.
  int display_unlike_snapshot(const std::string& snapshot, const std::string& grab_path, const Json& points,
                              std::pair<int, int> origin) {
    auto page_image = image_codec::decode_png_rgba(slurp(snapshot));
    if (!page_image) return -1;
    int unlike = -1;
    app->wait_for([&] {
      const image_codec::RgbaImage shown = grab(grab_path);
      if (shown.pixels.empty()) return false;
      unlike = 0;
      for (const Json& point : points) {
        const int x = point[0].get<int>(), y = point[1].get<int>();
        const int sx = x + origin.first, sy = y + origin.second;
        if (sx < 0 || sy < 0 || static_cast<std::uint32_t>(sx) >= shown.width || static_cast<std::uint32_t>(sy) >= shown.height) continue;
        const std::size_t at = (static_cast<std::size_t>(y) * page_image->width + x) * 4;
        const std::size_t on = (static_cast<std::size_t>(sy) * shown.width + sx) * 4;
        if (std::abs(page_image->pixels[at] - shown.pixels[on]) > 2 || std::abs(page_image->pixels[at + 1] - shown.pixels[on + 1]) > 2 ||
            std::abs(page_image->pixels[at + 2] - shown.pixels[on + 2]) > 2)
          ++unlike;
      }
      return unlike == 0;
    }, 60s);
    return unlike;
  }
  Seen seen_through(const std::string& selector, const std::string& name) {
    const Json probed = page("return probe(" + Json(selector).dump() + ");");
    EXPECT_TRUE(probed.is_object()) << selector << " is not shown";
    if (!probed.is_object()) return {};
    const std::string with_text = home / (name + ".png"), without = home / (name + "-no-text.png");
    const std::string on_screen = home / (name + "-screen.png"), on_screen_without = home / (name + "-screen-no-text.png");
    const auto origin = window_origin();
    // A blinking caret is drawn on the display and never in a snapshot.
    page("document.activeElement?.blur(); return true;");
    EXPECT_TRUE(app->snapshot("main", with_text).contains("ok"));
    Seen seen;
    seen.differing_on_screen = display_unlike_snapshot(with_text, on_screen, probed["points"], origin);
    // The text goes, and what scrolls beneath the surface scrolls, which shows its scrollbars for
    // a while: none of them may be drawn over the surface either.
    page("for (const el of document.querySelectorAll('[data-behind-surface]')) el.style.color = 'transparent';"
         "const surface = document.querySelector(" + Json(selector).dump() + ");"
         "for (const el of document.querySelectorAll('.app-shell *'))"
         "  if (!surface.contains(el) && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) el.scrollBy(1, 1);"
         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    EXPECT_TRUE(app->snapshot("main", without).contains("ok"));
    seen.differing_on_screen =
        std::max(seen.differing_on_screen, display_unlike_snapshot(without, on_screen_without, probed["points"], origin));
    page("for (const el of document.querySelectorAll('[data-behind-surface]')) { el.style.color = ''; delete el.dataset.behindSurface; } return true;");
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR")) {
      std::filesystem::copy_file(with_text, std::string(keep) + "/" + name + ".png", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(on_screen, std::string(keep) + "/" + name + "-screen.png", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(without, std::string(keep) + "/" + name + "-no-text.png", std::filesystem::copy_options::overwrite_existing);
    }
    auto a = image_codec::decode_png_rgba(slurp(with_text));
    auto b = image_codec::decode_png_rgba(slurp(without));
    EXPECT_TRUE(a && b && a->width == b->width && a->height == b->height);
    if (!a || !b || a->width != b->width || a->height != b->height) return {};
    for (const Json& point : probed["points"]) {
      const std::uint32_t x = point[0], y = point[1];
      if (x >= a->width || y >= a->height) continue;
      ++seen.points;
      if (differs(*a, *b, x, y) && ++seen.differing <= 12) seen.examples += " " + std::to_string(x) + "," + std::to_string(y);
    }
    return seen;
  }
  std::pair<int, int> window_origin() {
    const auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$", "getwindowgeometry", "%1"}, "", x_env);
    const auto at = found.out.find("Position: ");
    if (at == std::string::npos) return {0, 0};
    return {std::stoi(found.out.substr(at + 10)), std::stoi(found.out.substr(found.out.find(',', at) + 1))};
  }
  std::string main_window() {
    const auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$"}, "", x_env);
    return found.out.substr(0, found.out.find('\n'));
  }
  // Moves the pointer onto an element of the page, crossing the window as a user's pointer does.
  void point_at(const std::string& selector) {
    const Json box = page("const b = (await wait(() => document.querySelector(" + Json(selector).dump() +
                          "))).getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];");
    ASSERT_TRUE(box.is_array());
    const auto [ox, oy] = window_origin();
    const int x = ox + static_cast<int>(box[0].get<double>()), y = oy + static_cast<int>(box[1].get<double>());
    xdotool({"mousemove", std::to_string(x - 200), std::to_string(y + 300)});
    xdotool({"mousemove", std::to_string(x - 2), std::to_string(y)});
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  }
  // Points at `selector` until its tooltip opens and answers the open tooltips' texts (null when
  // none opened): on a loaded machine the window may still be placed, or the page be laid out,
  // when the pointer first gets there, and a pointer at rest sends nothing more.
  Json hover_for_tooltip(const std::string& selector) {
    Json shown;
    app->wait_for([&] {
      point_at(selector);
      shown = page("const until = Date.now() + 5000; while (Date.now() < until) {"
                   " const open = openTooltips(); if (open.length > 0) return open; await new Promise((r) => setTimeout(r, 50)); }"
                   " return null;");
      return shown.is_array();
    }, 90s);
    return shown;
  }
};

TEST_F(WindowSurfaces, PreviewDrawerAndSettingsDialogHideTheTextBehindThem) {
  start("", " && (openbox >/dev/null 2>&1 &)");
  page("await seedPastes(); (await wait(() => document.querySelector('[data-workspace-option=paste]'))).click();"
       "(await wait(() => document.querySelector('[data-history-row]'))).click();"
       "await wait(() => document.querySelector('.record-preview-overlay .record-preview-body *')); await settled('.record-preview-overlay'); return true;");
  struct Surface {
    const char* name;
    const char* open;      // page script that opens it
    const char* selector;  // the surface
  };
  const Surface surfaces[] = {
      {"record preview", "", ".record-preview-overlay"},
      {"tag manager drawer", "document.querySelector('.topbar [data-topbar-shortcut=\"5\"]').click();", ".drawer-tags .ant-drawer-section"},
      {"settings dialog", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); await openSettings();",
       ".dialog-settings .ant-modal-container"},
      // Where the dialog lands hangs on the fonts and the window: here its rounded corner lies
      // over a tab label, which shows beside the corner and must not count against the dialog.
      {"settings dialog with its corner over a label",
       "const label = document.querySelector('[data-workspace-option=paste]').getBoundingClientRect();"
       "const box = document.querySelector('.dialog-settings .ant-modal-container').getBoundingClientRect();"
       "document.querySelector('.dialog-settings .ant-modal').style.translate ="
       "  `${Math.round(label.left + label.width / 2 - box.left)}px ${Math.round(label.top + label.height / 2 - box.top)}px`;",
       ".dialog-settings .ant-modal-container"},
  };
  for (const Surface& s : surfaces) {
    SCOPED_TRACE(s.name);
    page(std::string(s.open) + " await wait(() => document.querySelector(" + Json(s.selector).dump() + ")); await settled(" +
         Json(s.selector).dump() + "); return true;");
    const Seen seen = seen_through(s.selector, s.name);
    // The probed points lie over the list's and the panes' text; through an opaque surface none of it shows.
    EXPECT_GT(seen.points, 200);
    EXPECT_EQ(seen.differing, 0) << seen.differing << " of " << seen.points << " points show what lies behind:" << seen.examples;
    EXPECT_EQ(seen.differing_on_screen, 0) << seen.differing_on_screen << " of " << seen.points
                                           << " points of the display never came to show what the page paints there";
  }
}

TEST_F(WindowSurfaces, TooltipsCloseWithTheirWindowOrTheirControl) {
  start("", " && (openbox >/dev/null 2>&1 &)");
  // The top bar's tooltip, then the window hidden under the pointer (as a capture hides it) and
  // shown again with the pointer elsewhere.
  const Json settings_tip = hover_for_tooltip(".topbar [data-topbar-action=settings]");
  ASSERT_TRUE(settings_tip.is_array() && !settings_tip.empty()) << "no tooltip on the settings button";
  const std::string window = main_window();
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(xdotool({"windowminimize", "--sync", window}), 0);
  EXPECT_EQ(page("return await wait(() => openTooltips().length === 0, 10000);"), true) << "the tooltip stayed while the window was hidden";
  // Where a capture's selection ends: elsewhere on the screen.
  ASSERT_EQ(xdotool({"mousemove", "640", "700"}), 0);
  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}), 0);
  ASSERT_TRUE(app->wait_for([&] { return page("return document.visibilityState") == "visible"; }, 20s));
  ASSERT_EQ(xdotool({"mousemove", "645", "705"}), 0);
  // Only the settings button's tooltip counts: where the window lands (and its fonts) decide
  // which control, if any, the pointer now rests on, and that one may show its own.
  EXPECT_EQ(page("return await wait(() => !openTooltips().includes(" + settings_tip[0].dump() + "), 10000);"), true)
      << "the tooltip came back with the window: " << page("return openTooltips();");

  // A card's tooltip, then the card removed under the pointer (its record deleted elsewhere).
  page("await seedPastes(); await ipc('save_content_preferences', {workspaceOrder: null, browseMode: 'combined'});"
       "setTimeout(() => location.reload(), 50); return true;");
  // The reloaded page answers once it has drawn the cards.
  ASSERT_TRUE(app->wait_for([&] {
    return app->eval("main", "return !!document.querySelector('[data-record-card][data-kind=paste] [data-action=favorite]') && !!window.__TESSMARK_IPC__;")
               .value("ok", Json(false)) == true;
  }, 60s));
  const Json card = page("const el = await wait(() => document.querySelector('[data-record-card][data-kind=paste] [data-action=favorite]'));"
                         "return el.closest('[data-record-card]').dataset.recordId;");
  ASSERT_TRUE(card.is_string());
  ASSERT_TRUE(hover_for_tooltip("[data-record-card][data-record-id=\"" + card.get<std::string>() + "\"] [data-action=favorite]").is_array())
      << "no tooltip on the card's button";
  page("const [record] = await ipc('get_content_records', {references: [{kind: 'paste', id: " + Json(card).dump() +
       "}], summary: true}); await ipc('delete_paste_snippet', {path: record.record.path});"
       "window.dispatchEvent(new CustomEvent('tessmark:content-changed', {detail: {kinds: ['paste']}}));"
       "await wait(() => !document.querySelector('[data-record-card][data-record-id=" + Json(card).dump() + "]')); return true;");
  EXPECT_EQ(page("return await wait(() => openTooltips().length === 0, 10000);"), true) << "the tooltip outlived its control";
}

TEST_F(WindowSurfaces, MissingAudioDeviceIsSaidOnceInTheSoundSectionNotPerCollectedItem) {
  // Xvfb has no audio output here; sounds and clipboard collection are on by default.
  ASSERT_FALSE(std::filesystem::exists("/dev/snd/pcmC0D0p")) << "this machine has an audio output";
  start("", " && (openbox >/dev/null 2>&1 &)");
  ASSERT_EQ(page("const s = await settings(); return s.notification_sound_enabled === true && s.clipboard_collection_enabled === true;"), true);
  page("window.__toasts = []; new MutationObserver(() => { for (const n of document.querySelectorAll('.ant-message-notice'))"
       " if (!window.__toasts.includes(n.innerText)) window.__toasts.push(n.innerText); })"
       ".observe(document.body, {childList: true, subtree: true, characterData: true}); return true;");
  // Three texts copied by another program, far enough apart that each would play its sound.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "collected text number " + std::to_string(i) + " for the sound check";
    testing::run_process({"/bin/sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1 &"}, "", x_env);
    ASSERT_TRUE(app->wait_for([&] {
      return page("const p = await ipc('query_content_records', {query: {kind: 'paste', scope: 'all', search: " + Json("number " + std::to_string(i)).dump() +
                  ", tagIds: [], groupsOnly: false, onlyFavorites: false, limit: 5, cursor: null}}); return p.items.length > 0;") == true;
    }, 30s)) << "the copied text was not collected";
    page("await new Promise((r) => setTimeout(r, 2300)); return true;");
  }
  const std::string en = json_parse(slurp(source_dir() + "/frontend/src/i18n/en_US.json")).value()["notification_sound_failed"];
  const std::string zh = json_parse(slurp(source_dir() + "/frontend/src/i18n/zh_CN.json")).value()["notification_sound_failed"];
  const Json toasts = page("return window.__toasts;");
  for (const Json& text : toasts) {
    EXPECT_EQ(text.get<std::string>().find(zh), std::string::npos) << text;
    EXPECT_NE(text.get<std::string>(), en) << text;
  }
  // The sound section says it, once.
  page("await openSettings(); document.querySelector('[data-settings-nav=notifications]').click();"
       "await wait(() => document.querySelector('.settings-sound-unavailable')); return true;");
  EXPECT_EQ(page("return document.querySelectorAll('.settings-sound-unavailable').length;"), 1);
  const Json notice = page("const n = document.querySelector('.settings-sound-unavailable'); const b = n.getBoundingClientRect();"
                           "return {text: n.innerText, visible: b.width > 100 && b.bottom <= innerHeight && b.top >= 0, keys: rawKeys(n)};");
  EXPECT_EQ(notice["visible"], true) << notice;
  EXPECT_EQ(notice["keys"], Json::array()) << notice;
  EXPECT_GT(notice["text"].get<std::string>().size(), 20u) << notice;
  EXPECT_TRUE(app->snapshot("main", home / "sound-section.png").contains("ok"));
}

// The page's web process can die under the window (a crash, the kernel's memory killer): the
// window loads its page again instead of staying blank and deaf to every call.
TEST_F(WindowSurfaces, TheMainWindowComesBackWhenItsPageProcessDies) {
  start("");
  page("await seedPastes(); return true;");
  const std::vector<pid_t> pages = app->group_processes("WebKitWebProces");
  ASSERT_FALSE(pages.empty()) << "no web process in the application's group";
  for (pid_t pid : pages) ::kill(pid, SIGKILL);
  ASSERT_TRUE(app->wait_for([&] { return app->eval("main", "return !!document.querySelector('.app-shell');").value("ok", false); }))
      << app->log();
  EXPECT_EQ(page("(await wait(() => document.querySelector('[data-workspace-option=paste]'))).click();"
                 "return (await wait(() => document.querySelectorAll('[data-history-row]').length === 3 && "
                 "document.querySelectorAll('[data-history-row]').length));"),
            3);
  EXPECT_NE(app->log().find("The page of window main lost its web process (crashed); reloading it"), std::string::npos)
      << app->log();
}

}  // namespace
}  // namespace tessmark
