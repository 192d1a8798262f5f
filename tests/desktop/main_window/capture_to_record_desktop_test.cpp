// The screenshot road in the real application under Xvfb, with the frozen screen on: a known
// text on the screen, the screenshot command the shortcut sends, a region dragged over the
// text in the frozen-capture window, Enter; then the main window recognises it, the database
// holds one record with the text (created empty, then updated with the text), the clipboard
// holds what the output mode asks for and the result shows in the main window. A quit asked
// for while a recognition runs makes the user confirm; once it has finished, quitting exits.
// An image another program copies is collected as a record and recognised the same way.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/text_render.h"
#include "image_codec/image_codec.h"
#include "platform/screen.h"
#include "scroll_capture/chromium_page.h"
#include "testing/x_session.h"
#include "testing/running_app.h"
#include "testing/held_ollama.h"
#include "testing/overlay_selection.h"
#include "testing/process.h"
#include "testing/tesseract.h"

namespace tessmark {
namespace {

constexpr const char* kText = "Tessmark 4721 OCR";

struct RecordRow {
  std::string id, result, engine;
  std::int64_t row_version = 0;
  std::int64_t asset = 0;
  std::int64_t versions = 0;
};

std::vector<RecordRow> records(const std::string& db_path) {
  std::vector<RecordRow> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT id, result, coalesce(engine, ''), row_version, coalesce(image_asset_file_pk, 0),"
      " (SELECT count(*) FROM ocr_versions v WHERE v.record_pk = r.record_pk)"
      " FROM ocr_records r WHERE deleted_at_ms IS NULL ORDER BY record_pk";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      RecordRow row;
      row.id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      row.result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      row.engine = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      row.row_version = sqlite3_column_int64(stmt, 3);
      row.asset = sqlite3_column_int64(stmt, 4);
      row.versions = sqlite3_column_int64(stmt, 5);
      out.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

using testing::HeldOllama;

// A stand-in llama.cpp server: one model, state loaded.
class FakeLlama {
 public:
  FakeLlama() {
    server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"GLM-OCR-Q8.gguf","status":{"value":"loaded"}}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeLlama() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class CaptureToRecord : public ::testing::Test {
 protected:
  // Settings as the user left them, written before the application starts.
  // `also` runs on the display before the application, after the text is up.
  void start(const Json& settings, const std::string& also = "") {
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/settings.json") << json_compact(settings);
    AppDisplay display;
    display.screen = "1920x1080x24";
    display.bus_services = bus_services;
    // The text sits below where the main window opens, so the frozen screen shows it.
    display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "' && (" + testing::build_dir() +
                      "/tests/desktop/main_window/x_text_window 100 935 '" + kText + "' &) && " + also + "sleep 1";
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    const std::string vars = slurp(home / "display");
    x_env = {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
    // The window checks its recognition engine as it opens (the built-in one loads its models);
    // captures start once that has settled, so a loaded machine does not starve the selector.
    ASSERT_TRUE(app->wait_for([&] {
      const Json status = app->eval("main", "return document.querySelector('.ocr-runtime-selector')?.dataset.status ?? null;")["ok"];
      return status == "ready" || status == "online" || status == "offline" || status == "error";
    }, 120s)) << state();
  }

  // The screenshot command the shortcut sends; answers the frozen capture's id once its selector is up.
  std::string press_screenshot() {
    const Json sent = app->eval("main", "await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;");
    EXPECT_EQ(sent["ok"], true) << sent;
    return ready_window("frozen-capture-", "frozenCaptureReady");
  }

  // The label of the first visible window whose label starts with `prefix` and page has set `flag`; empty after 30 s.
  std::string ready_window(const std::string& prefix, const std::string& flag) {
    std::string id;
    app->wait_for([&] {
      for (const auto& w : app->windows()) {
        const std::string label = w["label"];
        if (label.starts_with(prefix) && w["visible"] == true &&
            app->eval(label, "return document.documentElement.dataset." + flag + " === 'true';")["ok"] == true) {
          id = label;
          return true;
        }
      }
      return false;
    }, 30s);
    std::this_thread::sleep_for(300ms);
    return id;
  }

  testing::ProcessResult x(const std::vector<std::string>& argv) { return testing::run_process(argv, "", x_env); }

  // Waits for the capture's one record, with the text window's number in it.
  bool wait_for_captured_record(std::vector<RecordRow>& rows, std::chrono::seconds limit) {
    return app->wait_for([&] {
      rows = records(db());
      return rows.size() == 1 && rows[0].result.find("4721") != std::string::npos;
    }, limit);
  }
  // The notification server's line (in file `notes`) that tells of the captured text; empty after 30 s.
  std::string capture_note(const std::string& notes) {
    std::string found;
    app->wait_for([&] {
      std::string line;
      for (std::istringstream in(slurp(notes)); std::getline(in, line);)
        if (line.find("4721") != std::string::npos) found = line;
      return !found.empty();
    }, 30s);
    return found;
  }
  // Waits until the main window's snapshot (kept at `png`) reads `needle`; `text` is what it read last.
  bool wait_for_window_text(const std::string& png, const std::string& needle, std::string& text) {
    return app->wait_for([&] {
      text = window_text("main", png);
      return text.find(needle) != std::string::npos;
    }, 60s);
  }

  // What the windows and the main page show, for failure messages.
  std::string state() {
    return json_compact(app->windows()) + "\n" +
           json_compact(app->eval("main", "return {delivered: window.__TESSMARK_IPC__.delivered, notices: [...document.querySelectorAll("
                                          "'.ant-message-notice, .ant-notification-notice')].map((n) => n.textContent),"
                                          " result: document.querySelector('.ocr-result')?.textContent ?? null};")) +
           "\n" + journal_tail() + "\n" + app->log();
  }
  // The last records of the capture journal.
  std::string journal_tail() {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
      if (e.path().extension() == ".jsonl" && e.path().filename().string().starts_with("screenshot-capture")) {
        const std::string text = slurp(e.path());
        out += text.size() > 6000 ? text.substr(text.size() - 6000) : text;
      }
    }
    return out;
  }

  // Drags over the text window and confirms with Enter.
  void select_text_and_confirm() {
    ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "90", "925", "mousedown", "1", "mousemove", "400", "1000", "mousemove",
                 "800", "1070", "mouseup", "1"}).exit_code, 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
  }

  // A capture confirmed with the Ollama engine, whose server now holds the recognition.
  void recognise_held(HeldOllama& ollama) {
    start({{"freeze_on_screenshot", true}, {"screenshot_copy_mode", "image_path"}, {"language", "en_US"},
           {"ocr_engine", "ollama"}, {"ollama_host", ollama.host()}, {"selected_model", "glm-ocr:latest"}});
    if (HasFatalFailure()) return;
    ASSERT_FALSE(press_screenshot().empty()) << state();
    select_text_and_confirm();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->wait_for([&] { return ollama.started() == 1; }, 30s)) << app->log();
  }

  // The text Tesseract reads on a window's snapshot, enlarged `scale` times (small interface
  // text is read reliably only once it is larger); the snapshot is kept at `path`.
  std::string window_text(const std::string& label, const std::string& path, int scale = 2) {
    if (!app->snapshot(label, path).contains("ok")) return {};
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(path, std::string(keep) + "/" + std::filesystem::path(path).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    auto image = image_codec::decode_png_rgba(slurp(path));
    if (!image) return {};
    image_codec::RgbaImage big{image->width * scale, image->height * scale, {}};
    big.pixels.resize(std::size_t{big.width} * big.height * 4);
    for (std::uint32_t y = 0; y < big.height; ++y)
      for (std::uint32_t x = 0; x < big.width; ++x)
        std::memcpy(&big.pixels[(std::size_t{y} * big.width + x) * 4],
                    &image->pixels[(std::size_t{y / scale} * image->width + x / scale) * 4], 4);
    auto png = image_codec::encode_png_rgba(big.pixels.data(), big.width, big.height);
    if (!png) return {};
    std::ofstream(path + ".big.png", std::ios::binary) << *png;
    return testing::tesseract_text(path + ".big.png");
  }

  // The record the image list marks as shown in the result tab, and the result tab's text.
  Json shown_record() {
    return app->eval("main", "return {current: document.querySelector('.history-row.current')?.dataset.recordId ?? null,"
                             " text: document.querySelector('.ocr-result-text')?.textContent ?? null};")["ok"];
  }

  std::string db() const { return home / ".pix_hub/pix_hub.sqlite3"; }

  testing::TempDir home;
  // What the application's session bus can start (nothing unless a test names its stand-in).
  std::vector<testing::BusService> bus_services;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;
  // The scroll-capture shortcut, a region dragged from (x0, y0) to (x1, y1) (by default over
  // the text) and Enter: the control bar's label once its page is up (empty on failure).
  std::string open_scroll_capture_bar(int x0 = 90, int y0 = 860, int x1 = 800, int y1 = 1075) {
    EXPECT_EQ(x({"/usr/bin/xdotool", "key", "ctrl+alt+j"}).exit_code, 0);
    const std::string selector = ready_window("scroll-capture-selector-", "scrollSelectorReady");
    EXPECT_FALSE(selector.empty()) << state();
    if (selector.empty()) return {};
    EXPECT_EQ(app->window("main")["visible"], false);
    // The selector may take the pointer and keyboard a moment after its page is ready (long
    // under load): drag and confirm again until it closes.
    EXPECT_TRUE(testing::select_until_overlay_closes(
        [&] {
          EXPECT_EQ(x({"/usr/bin/xdotool", "mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1", "mousemove",
                       std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2), "mousemove", std::to_string(x1),
                       std::to_string(y1), "mouseup", "1"}).exit_code, 0);
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
        },
        [&] { return !app->window(selector).is_null(); }))
        << state();
    const std::string id = selector.substr(std::string("scroll-capture-selector-").size());
    const std::string bar = ready_window("scroll-capture-hud-", "scrollHudReady");
    EXPECT_EQ(bar.substr(0, std::string("scroll-capture-hud-").size() + id.size() + 1), "scroll-capture-hud-" + id + "-")
        << state();
    return bar;
  }

  Json bar_phase(const std::string& bar) {
    return app->eval(bar, "return document.querySelector('.scroll-hud').dataset.phase;")["ok"];
  }
  bool no_scroll_capture_window() {
    for (const auto& w : app->windows()) {
      if (w["label"].get<std::string>().starts_with("scroll-capture-")) return false;
    }
    return true;
  }

  // Where the control bar, titled `title`, is on the screen: "X", "Y", "WIDTH", "HEIGHT".
  std::map<std::string, int> bar_geometry(const std::string& title = "Tessmark · Scrolling Capture") {
    // The search walks every window, and one closing meanwhile fails it (BadWindow): ask again.
    testing::ProcessResult geometry;
    app->wait_for([&] {
      geometry = x({"/usr/bin/xdotool", "search", "--name", "^" + title + "$", "getwindowgeometry", "--shell"});
      return geometry.exit_code == 0;
    }, 20s);
    EXPECT_EQ(geometry.exit_code, 0) << geometry.err << "windows named Tessmark: "
                                     << x({"/usr/bin/xdotool", "search", "--name", "Tessmark", "getwindowname", "%@"}).out;
    std::map<std::string, int> out;
    for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
      const auto at = geometry.out.find(std::string("\n") + key + "=");
      out[key] = at == std::string::npos ? -1 : std::stoi(geometry.out.substr(at + std::strlen(key) + 2));
    }
    return out;
  }

  // Chromium on the long numbered page, once it shows its top: line 0's bar near the top of
  // the screen (null if it never does).
  std::unique_ptr<testing::Child> chromium_at_its_top() {
    for (const auto& v : x_env) ::putenv(const_cast<char*>(v.c_str()));
    const auto page = home / "page";
    std::filesystem::create_directories(page);
    auto browser = std::make_unique<testing::Child>(testing::scroll_page::chromium_argv(page), x_env);
    auto screen = platform::system_screen();
    bool shown = false;
    app->wait_for([&] {
      auto displays = screen->displays();
      if (!displays || displays->empty()) return false;
      auto shot = screen->grab({(*displays)[0].id, 0, 0, 1280, 800});
      for (std::uint32_t y = 0; shot && y < 60 && !shown; y += 2)
        shown = testing::scroll_page::line_of(&shot->rgba[(std::size_t(y) * 1280 + testing::scroll_page::kBarX) * 4]) == 0;
      return shown;
    }, 90s);
    return shown ? std::move(browser) : nullptr;
  }

  // The scroll-capture shortcut in `mode` over Chromium's long page at its top, the region
  // from (0, 100) to (900, `bottom`): the control bar's label, empty on failure. The browser
  // stays open in `browser`.
  std::string scroll_bar_over_chromium(const std::string& mode, std::unique_ptr<testing::Child>& browser, int bottom) {
    start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
           {"scroll_capture_shortcut_mode", mode}, {"language", "en_US"}});
    if (HasFatalFailure()) return {};
    browser = chromium_at_its_top();
    EXPECT_TRUE(browser) << "the page never showed its top";
    return browser ? open_scroll_capture_bar(0, 100, 900, bottom) : std::string();
  }

  // A real click on one of the bar's buttons, once it is enabled.
  void click_bar_button(const std::string& bar, const std::string& action) {
    const std::string button = "document.querySelector('[data-action=" + action + "]')";
    ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, "return !" + button + ".disabled;")["ok"] == true; }, 30s))
        << state();
    const Json at = app->eval(bar, "const r = " + button + ".getBoundingClientRect();"
                                   "return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};")["ok"];
    auto g = bar_geometry();
    ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", std::to_string(g["X"] + at["x"].get<int>()),
                 std::to_string(g["Y"] + at["y"].get<int>()), "click", "1"}).exit_code, 0);
  }

};

TEST_F(CaptureToRecord, FrozenScreenToRecordedTextAndClipboard) {
  start({{"freeze_on_screenshot", true}, {"screenshot_copy_mode", "ocr_plaintext"}, {"silent_screenshot", false},
         {"language", "en_US"}, {"capture_diagnostics_enabled", true}});
  const std::string selector = press_screenshot();
  ASSERT_FALSE(selector.empty()) << state();
  select_text_and_confirm();

  std::vector<RecordRow> rows;
  ASSERT_TRUE(app->wait_for([&] {
    rows = records(db());
    return rows.size() == 1 && !rows[0].result.empty();
  }, 60s)) << state();
  EXPECT_NE(rows[0].result.find("Tessmark"), std::string::npos) << rows[0].result;
  EXPECT_NE(rows[0].result.find("4721"), std::string::npos) << rows[0].result;
  EXPECT_EQ(rows[0].engine, "local");
  EXPECT_GT(rows[0].asset, 0);
  EXPECT_EQ(rows[0].versions, 1);
  // Created without text first, then the recognised text was written as an update.
  EXPECT_EQ(rows[0].row_version, 2);

  // Plain-text output: the recognised text is on the clipboard.
  std::string clip;
  app->wait_for([&] {
    clip = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    return !clip.empty();
  }, 10s);
  EXPECT_EQ(clip, rows[0].result);

  // The main window is shown again with the image and its text.
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 10s));
  const Json shown = app->eval("main", "return {text: document.querySelector('.ocr-result-text')?.textContent ?? null,"
                                       " image: !!document.querySelector('img.image-preview')};");
  EXPECT_EQ(shown["ok"]["text"], rows[0].result) << shown;
  EXPECT_EQ(shown["ok"]["image"], true) << shown;
  const std::string shot = testing::build_dir() + "/tests/desktop/main_window/capture_to_record_main.png";
  const Json snap = app->post("/__test/snapshot", {{"window", "main"}, {"path", shot}});
  std::printf("main window after the capture: %s (%s)\n", shot.c_str(), json_compact(snap).c_str());
}

// The scroll-capture shortcut hides the main window and freezes the screen under a selector;
// the region dragged over the text and Enter start the capture, finishing stores the stitched
// image as a record whose text is recognised, and the main window comes back.
TEST_F(CaptureToRecord, ScrollCaptureFromTheShortcutToARecordWithItsText) {
  // A window under the region's right edge reports the clicks it receives.
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "manual"}, {"language", "en_US"}},
        "(stdbuf -oL xev -geometry 100x60+780+1000 > '" + home / "clicks.txt" + "' &) && ");
  // The control bar beside the region offers Finish once the loop has its first frame.
  const std::string bar = open_scroll_capture_bar();
  ASSERT_FALSE(bar.empty()) << state();
  // Above the region and centred on it, inside the display.
  auto g = bar_geometry();
  EXPECT_EQ(g["Y"] + g["HEIGHT"], 860 - 3 - 10);
  EXPECT_EQ(g["X"], 90 + (710 - 400) / 2);
  // Four frame windows outline the region; a click on the right one's pixels reaches the
  // window below it, as if the frame were not there.
  const auto frames = x({"/usr/bin/xdotool", "search", "--name", "^Tessmark · Capture Boundary$"});
  EXPECT_EQ(std::count(frames.out.begin(), frames.out.end(), '\n'), 4) << frames.out;
  // The search walks every window, and one closing meanwhile fails it (BadWindow): ask again.
  testing::ProcessResult right;
  app->wait_for([&] {
    right = x({"/usr/bin/xdotool", "search", "--name", "^Tessmark · Capture Boundary$", "getwindowgeometry", "%@"});
    return right.exit_code == 0;
  }, 20s);
  EXPECT_NE(right.out.find("Position: 800,857"), std::string::npos) << right.out << right.err;
  EXPECT_NE(right.out.find("Geometry: 3x221"), std::string::npos) << right.out << right.err;
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "801", "1030", "click", "1"}).exit_code, 0);
  EXPECT_TRUE(app->wait_for([&] { return slurp(home / "clicks.txt").find("ButtonPress") != std::string::npos; }, 10s))
      << slurp(home / "clicks.txt");
  click_bar_button(bar, "finish");

  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 90s)) << json_compact(Json(rows.size())) << "\n" << state();
  EXPECT_NE(rows[0].result.find("Tessmark"), std::string::npos) << rows[0].result;
  EXPECT_GT(rows[0].asset, 0);
  EXPECT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 10s)) << state();
}

// Pause and Cancel clicked in the control bar: the bar, in the user's language, shows the
// capture paused and its button turns to Resume; Cancel closes every capture window, keeps nothing and brings the main window back.
TEST_F(CaptureToRecord, PauseAndCancelClickedInTheScrollCaptureBar) {
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "manual"}, {"language", "en_US"}});
  const std::string bar = open_scroll_capture_bar();
  ASSERT_FALSE(bar.empty()) << state();
  ASSERT_TRUE(app->wait_for([&] { return bar_phase(bar) == "capturing"; }, 30s)) << state();
  // The bar speaks the user's language, not the default one.
  const std::string toggle_text = "return document.querySelector('[data-action=toggle]').textContent;";
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, toggle_text)["ok"] == "Pause"; }, 30s))
      << json_compact(app->eval(bar, toggle_text));
  EXPECT_EQ(app->eval(bar, "return document.documentElement.lang;")["ok"], "en-US");
  // The bar is named by its mode and phase; a manual capture leaves Space and Escape alone.
  const std::string named = "const h = document.querySelector('.scroll-hud');"
                            "return {name: h.getAttribute('aria-label'), keys: h.dataset.keys ?? null};";
  const Json capturing = app->eval(bar, named)["ok"];
  EXPECT_EQ(capturing["name"], "Manual · Capturing") << capturing;
  EXPECT_TRUE(capturing["keys"].is_null()) << capturing;
  click_bar_button(bar, "toggle");
  ASSERT_TRUE(app->wait_for([&] {
    return app->eval(bar, "return document.querySelector('.scroll-hud').dataset.phase;")["ok"] == "paused";
  }, 30s)) << state();
  EXPECT_EQ(app->eval(bar, toggle_text)["ok"], "Resume");  // the same button now resumes
  EXPECT_EQ(app->eval(bar, named)["ok"]["name"], "Manual · Paused");
  click_bar_button(bar, "cancel");
  ASSERT_TRUE(app->wait_for([&] { return no_scroll_capture_window(); }, 30s)) << state();
  EXPECT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 10s)) << state();
  EXPECT_TRUE(records(db()).empty());
}

// Closing the control bar as a window manager's close button would cancels the capture: every capture
// window goes, the main window comes back, and nothing is stored.
TEST_F(CaptureToRecord, ClosingTheScrollCaptureBarCancelsTheCapture) {
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "manual"}, {"language", "en_US"}});
  const std::string bar = open_scroll_capture_bar();
  ASSERT_FALSE(bar.empty()) << state();
  ASSERT_TRUE(app->wait_for([&] { return bar_phase(bar) == "capturing"; }, 30s)) << state();
  const auto found = x({"/usr/bin/xdotool", "search", "--name", "^Tessmark · Scrolling Capture$"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string id = found.out.substr(0, found.out.find('\n'));
  const auto closed = x({testing::build_dir() + "/tests/desktop/main_window/x_close_window", id});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  ASSERT_TRUE(app->wait_for([&] { return no_scroll_capture_window(); }, 30s)) << state();
  EXPECT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 10s)) << state();
  EXPECT_TRUE(records(db()).empty());
}

// The selector's notice and size label follow the drawn region against the minimum size; Esc
// ends the capture: the selector goes, the main window comes back, no record.
TEST_F(CaptureToRecord, EscInTheScrollSelectorCancelsAndBringsTheMainWindowBack) {
  // A plain grey desktop, so the selector's dimming shows on the screen as numbers.
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "auto"}, {"language", "en_US"}},
        "xsetroot -solid '#c8c8c8' && ");
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "ctrl+alt+j"}).exit_code, 0);
  const std::string selector = ready_window("scroll-capture-selector-", "scrollSelectorReady");
  ASSERT_FALSE(selector.empty()) << state();
  for (const auto& v : x_env) ::putenv(const_cast<char*>(v.c_str()));
  auto screen = platform::system_screen();
  // The red of the screen at (x, y), as the user sees it.
  const auto red_at = [&](int px, int py) -> int {
    auto displays = screen->displays();
    if (!displays || displays->empty()) return -1;
    auto shot = screen->grab({(*displays)[0].id, std::uint32_t(px), std::uint32_t(py), 1, 1});
    return shot && shot->rgba.size() >= 4 ? shot->rgba[0] : -1;
  };
  const auto near = [](int value, int want) { return value >= want - 12 && value <= want + 12; };
  // Before a selection the whole frozen screen is dimmed by 40 %: 200 shows as 120.
  EXPECT_TRUE(app->wait_for([&] { return near(red_at(600, 600), 120); }, 10s)) << red_at(600, 600);
  // The notice guides the drawing: first what to draw, then the minimum a region too small
  // misses (Confirm stays off), then how to start once it is large enough.
  const std::string shown = "const s = document.querySelector('.scroll-selector-surface');"
                            "return {name: s.getAttribute('aria-label'), notice: s.querySelector('.scroll-selector-notice').textContent,"
                            " size: s.querySelector('.scroll-selector-size')?.textContent ?? null,"
                            " confirm: s.querySelector('[data-action=confirm]').textContent,"
                            " confirmOff: s.querySelector('[data-action=confirm]').disabled};";
  const auto drag = [&](int x0, int y0, int x1, int y1) {
    ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1", "mousemove",
                 std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2), "mousemove", std::to_string(x1),
                 std::to_string(y1), "mouseup", "1"}).exit_code, 0);
  };
  // Each drawn from a point clear of the last selection and its handles.
  struct Step {
    int x0, y0, x1, y1;
    Json want;
  };
  const Json first = app->eval(selector, shown)["ok"];
  const Json before_drawing = {{"name", "Scrolling capture region selector"},
                               {"notice", "Select the scrollable area, avoiding fixed headers and sidebars."},
                               {"size", nullptr}, {"confirm", "Start capture"}, {"confirmOff", true}};
  for (const auto& [key, value] : before_drawing.items()) EXPECT_EQ(first[key], value) << key;
  for (const Step& step : {Step{100, 100, 259, 399, {{"notice", "The region must be at least 160 × 200 pixels."}, {"size", "159 × 299 pixels"}, {"confirmOff", true}}},
                           Step{600, 100, 900, 299, {{"notice", "The region must be at least 160 × 200 pixels."}, {"size", "300 × 199 pixels"}, {"confirmOff", true}}},
                           Step{100, 500, 260, 700, {{"notice", "Drag to adjust. Press Enter to start."}, {"size", "160 × 200 pixels"}, {"confirmOff", false}}}}) {
    drag(step.x0, step.y0, step.x1, step.y1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->wait_for([&] {
      const Json now = app->eval(selector, shown)["ok"];
      return now["notice"] == step.want["notice"] && now["size"] == step.want["size"];
    }, 10s)) << app->eval(selector, shown) << " wanted " << step.want;
    EXPECT_EQ(app->eval(selector, shown)["ok"]["confirmOff"], step.want["confirmOff"]);
  }
  // The region (100, 500)–(260, 700) shows undimmed, the rest dimmed; a white handle square
  // sits on its top-left corner, and the pointer over it would move it.
  EXPECT_TRUE(app->wait_for([&] { return near(red_at(180, 600), 200) && near(red_at(1200, 300), 120); }, 10s))
      << red_at(180, 600) << " " << red_at(1200, 300);
  EXPECT_GT(red_at(102, 502), 240);
  EXPECT_EQ(app->eval(selector, "return getComputedStyle(document.querySelector('.scroll-selector-region')).cursor;")["ok"], "move");
  // Dragging the body moves the region, keeping its size.
  drag(180, 600, 380, 660);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(selector, shown)["ok"]["size"] == "160 × 200 pixels" &&
                                         near(red_at(180, 600), 120) && near(red_at(380, 660), 200); }, 10s))
      << app->eval(selector, shown) << red_at(180, 600) << " " << red_at(380, 660);
  // Pulling the bottom-right handle (now at 460, 760) makes it larger.
  drag(460, 760, 560, 860);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(selector, shown)["ok"]["size"] == "260 × 300 pixels"; }, 10s))
      << app->eval(selector, shown);
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return app->window(selector).is_null(); }, 30s)) << state();
  EXPECT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 10s)) << state();
  EXPECT_TRUE(records(db()).empty());
  // The shortcut starts a new capture at once: nothing of the old one holds it back.
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "ctrl+alt+j"}).exit_code, 0);
  EXPECT_FALSE(ready_window("scroll-capture-selector-", "scrollSelectorReady").empty()) << state();
}

// "Stay hidden after capture" is on by default. With no tray icon and no notification service
// nothing could show where the result went, so the main window comes back with the new record
// shown in the result tab and marked in the image list.
TEST_F(CaptureToRecord, WithNothingToShowTheResultTheWindowComesBackWithTheRecord) {
  start({{"language", "en_US"}});
  if (HasFatalFailure()) return;
  ASSERT_FALSE(press_screenshot().empty()) << state();
  EXPECT_EQ(app->window("main")["visible"], false);
  select_text_and_confirm();
  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << state();
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 20s)) << state();
  ASSERT_TRUE(app->wait_for([&] { return shown_record()["current"] == rows[0].id && shown_record()["text"] == rows[0].result; }, 20s))
      << shown_record() << "\n" << state();
  // The screen shows it: the recognised text is readable on the window.
  std::string text;
  EXPECT_TRUE(wait_for_window_text(home / "back.png", "4721", text)) << text;
}

// With a notification service on the session bus the window keeps to the user's choice and
// stays hidden: a notification carries the recognised text's first line and an "open" action,
// and picking that action brings the window back with the record. The bus starts the stand-in
// on first use, as a desktop starts its notification daemon.
TEST_F(CaptureToRecord, ANotificationShowsTheResultWhileTheWindowStaysHidden) {
  const std::string notes = home / "notes";
  bus_services = {{"org.freedesktop.Notifications", testing::build_dir() + "/tests/desktop/main_window/notification_server " + notes}};
  start({{"language", "en_US"}});
  if (HasFatalFailure()) return;
  ASSERT_FALSE(press_screenshot().empty()) << state();
  select_text_and_confirm();
  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << state();
  const std::string line = capture_note(notes);
  ASSERT_FALSE(line.empty()) << slurp(notes) << "\n" << state();
  // "<id>\t<summary>\t<body>\t<actions>": the body is the text's first line, the action opens it.
  EXPECT_NE(line.find("\tTessmark\tCaptured: " + rows[0].result.substr(0, rows[0].result.find('\n'))), std::string::npos) << line;
  EXPECT_NE(line.find("open"), std::string::npos) << line;
  // One notification for the capture, not one per step.
  const std::string all = slurp(notes);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_EQ(app->window("main")["visible"], false);

  const std::string pid = slurp(notes + ".pid");
  ASSERT_EQ(::kill(std::stoi(pid), SIGUSR1), 0);
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 20s)) << state();
  EXPECT_TRUE(app->wait_for([&] { return shown_record()["current"] == rows[0].id && shown_record()["text"] == rows[0].result; }, 20s))
      << shown_record();
}

// Hidden to a tray, with the settings a first start writes (general notifications off) and the
// default output ("Image path"): the capture tells of itself in one notification with its text's
// first line when a notification server answers, and the window comes back when none does;
// either way the clipboard holds what the output says, the image's path, not the text.
TEST_F(CaptureToRecord, HiddenToTheTrayACaptureIsToldOnceAndCopiesWhatTheOutputSays) {
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "with a notification server" : "without one");
    const std::string notes = home / (server ? "notes" : "no-notes");
    std::string hosts = "(" + testing::build_dir() + "/tests/shell/sni_watcher '" + home / "items" + "' >/dev/null 2>&1 &) && "
                        "until [ -e '" + home / "items.ready" + "' ]; do sleep 0.1; done && ";
    if (server)
      hosts += "(" + testing::build_dir() + "/tests/desktop/main_window/notification_server '" + notes +
               "' >/dev/null 2>&1 &) && until [ -e '" + notes + ".ready' ]; do sleep 0.1; done && ";
    std::filesystem::remove_all(home / ".pix_hub");
    std::filesystem::remove(home / "items.ready");
    app.reset();
    std::filesystem::remove(home / "bridge.json");
    start({{"language", "en_US"}, {"notification_system_enabled", false}}, hosts);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->wait_for([&] { return app->eval("main", "return await __TESSMARK_IPC__.invoke('is_tray_shown');")["ok"] == true; }, 30s))
        << state();
    app->eval("main", "await __TESSMARK_IPC__.invoke('hide_main_window'); return true;");
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == false; }, 20s));
    ASSERT_FALSE(press_screenshot().empty()) << state();
    select_text_and_confirm();
    std::vector<RecordRow> rows;
    ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << state();
    if (server) {
      const std::string line = capture_note(notes);
      ASSERT_FALSE(line.empty()) << slurp(notes) << "\n" << state();
      EXPECT_NE(line.find("\tTessmark\tCaptured: " + rows[0].result.substr(0, rows[0].result.find('\n'))), std::string::npos) << line;
      std::this_thread::sleep_for(2s);
      const std::string all = slurp(notes);
      EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
      EXPECT_EQ(app->window("main")["visible"], false);
    } else {
      EXPECT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 30s)) << state();
    }
    // The clipboard keeps the image's path after the text is recognised.
    std::this_thread::sleep_for(1s);
    const std::string copied = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    EXPECT_EQ(copied.find("4721"), std::string::npos) << copied;
    EXPECT_TRUE(copied.ends_with(".png") && std::filesystem::exists(copied)) << copied;
  }
}

// The getting-started guide's "take a screenshot yourself": the guide and its example stay on the
// screen, so the user captures the example itself; the guide then shows what came of it and goes
// on to its last step only when asked. Its step-2 dialog keeps its size while the demo plays,
// and takes clicks only once it has finished opening.
TEST_F(CaptureToRecord, TheGuidesOwnCaptureTakesItsExampleAndShowsTheResultBeforeGoingOn) {
  start({{"language", "en_US"}, {"onboarding_pending", true}});
  if (HasFatalFailure()) return;
  const auto eval = [&](const std::string& script) { return app->eval("main", script)["ok"]; };
  const auto press = [&](const std::string& name) {
    const std::string script = "const b = document.querySelector('.onboarding-dialog:not(.onboarding-unsettled) [data-onboarding=\"" + name +
                               "\"]'); if (!b) return false; b.click(); return true;";
    return app->wait_for([&] { return eval(script) == true; }, 30s);
  };
  // Until it has opened, the dialog lets no click through.
  EXPECT_TRUE(app->wait_for([&] { return eval("return !!document.querySelector('.onboarding-dialog');") == true; }, 30s));
  ASSERT_TRUE(press("next")) << state();
  const std::string try_box = "const r = document.querySelector('[data-onboarding=\"try-capture\"]')?.getBoundingClientRect(); return r ? [r.left, r.top] : null;";
  ASSERT_TRUE(app->wait_for([&] { return eval(try_box).is_array(); }, 20s)) << state();
  const Json before = eval(try_box);
  ASSERT_TRUE(app->wait_for([&] { return eval("return document.querySelector('.onboarding-demo')?.dataset.demoStage;") == "3"; }, 20s));
  EXPECT_EQ(eval(try_box), before) << "the button moved while the demo played";

  eval("window.__payloads = []; await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', (e) => window.__payloads.push(e.payload)); return true;");
  ASSERT_TRUE(press("try-capture")) << state();
  const std::string selector = ready_window("frozen-capture-", "frozenCaptureReady");
  ASSERT_FALSE(selector.empty()) << state();
  // The window and its guide, with the example, stayed on the screen under the selector.
  EXPECT_EQ(app->window("main")["visible"], true) << eval("return window.__payloads;");
  EXPECT_EQ(eval("const d = document.querySelector('.onboarding-dialog .onboarding-sample'); return !!d && d.getClientRects().length > 0;"), true);
  select_text_and_confirm();
  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << state();
  // Still at step 2, showing what was recognised; step 3 only after Continue.
  const std::string tried = "return document.querySelector('.onboarding-dialog [data-onboarding-tried]')?.textContent ?? null;";
  EXPECT_TRUE(app->wait_for([&] {
    const Json text = eval(tried);
    return text.is_string() && text.get<std::string>().find("4721") != std::string::npos;
  }, 30s)) << eval(tried) << state();
  EXPECT_EQ(eval("return !!document.querySelector('.onboarding-dialog [data-onboarding=finish]');"), false);
  std::string text;
  EXPECT_TRUE(wait_for_window_text(home / "guide-tried.png", "Your capture", text)) << text;
  ASSERT_TRUE(press("next")) << state();
  const std::string step = "const d = document.querySelector('.onboarding-dialog');"
                           "return d && d.offsetParent !== null ? {finish: !!d.querySelector('[data-onboarding=finish]')} : null;";
  ASSERT_TRUE(app->wait_for([&] { return app->eval("main", step)["ok"]["finish"] == true; }, 20s)) << app->eval("main", step);
  EXPECT_TRUE(wait_for_window_text(home / "guide.png", "Usage tips", text)) << text;
}

// Automatic recognition of pasted images is on by default; a collected image counts as one.
TEST_F(CaptureToRecord, ACopiedImageBecomesARecordWithItsRecognisedText) {
  start({{"language", "en_US"}, {"clipboard_collection_enabled", true}});
  const std::string png = home / "copied.png";
  const auto bytes = ocr_engine::testing::render_line_png(kText, 48, 24);
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto copied = std::chrono::steady_clock::now();
  ASSERT_EQ(x({"/bin/sh", "-c", "xclip -selection clipboard -t image/png -i '" + png + "' >/dev/null 2>&1"}).exit_code, 0);

  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << json_compact(Json(rows.size())) << "\n" << state();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied);
  std::printf("copied image recognised after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_NE(rows[0].result.find("Tessmark"), std::string::npos) << rows[0].result;
  EXPECT_EQ(rows[0].engine, "local");
  EXPECT_EQ(rows[0].versions, 1);
  EXPECT_GT(rows[0].asset, 0);
}

TEST_F(CaptureToRecord, ImageOutputPutsThePngOnTheClipboard) {
  start({{"freeze_on_screenshot", true}, {"screenshot_copy_mode", "image"}, {"language", "en_US"}});
  ASSERT_FALSE(press_screenshot().empty()) << state();
  select_text_and_confirm();
  std::string png;
  ASSERT_TRUE(app->wait_for([&] {
    png = x({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "image/png"}).out;
    return png.size() > 8;
  }, 30s)) << app->log();
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The record still gets its text.
  std::vector<RecordRow> rows;
  ASSERT_TRUE(wait_for_captured_record(rows, 60s)) << app->log();
}

TEST_F(CaptureToRecord, QuitDuringRecognitionAsksAndQuitAfterwardsLosesNothing) {
  HeldOllama ollama;
  recognise_held(ollama);
  if (HasFatalFailure()) return;

  // The recognition is running: the quit request is answered busy and the user is asked.
  EXPECT_EQ(app->post("/__test/quit", Json::object())["ok"], nullptr);
  std::string dialog;
  ASSERT_TRUE(app->wait_for([&] {
    dialog = x({"/usr/bin/xdotool", "search", "--name", "^Quit Tessmark$"}).out;
    return !dialog.empty();
  }, 10s)) << app->log() << x({"/usr/bin/xwininfo", "-root", "-tree"}).out;
  // "Keep working" closes it and the application goes on.
  ASSERT_EQ(x({"/usr/bin/xdotool", "windowfocus", "--sync", dialog.substr(0, dialog.find('\n')), "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return x({"/usr/bin/xdotool", "search", "--name", "^Quit Tessmark$"}).out.empty(); }, 10s));

  ollama.release();
  std::vector<RecordRow> saved;
  ASSERT_TRUE(app->wait_for([&] {
    saved = records(db());
    return saved.size() == 1 && saved[0].result == "held answer";
  }, 30s)) << app->log();
  // The page has finished with the capture once its result shows the saved record (the row is
  // written a moment before the page's queue lets go of it, and a quit then would still ask).
  ASSERT_TRUE(app->wait_for([&] {
    return app->eval("main", "return document.querySelector('.ocr-result-text, .ocr-result-markdown')?.dataset.recordId ?? null;")["ok"] == saved[0].id;
  }, 30s)) << state();

  // Nothing runs any more: the quit goes through without a question.
  EXPECT_EQ(app->post("/__test/quit", Json::object())["ok"], nullptr);
  EXPECT_TRUE(app->wait_exit(20s)) << "dialog: " << x({"/usr/bin/xdotool", "search", "--name", "^Quit Tessmark$"}).out
                                   << x({"/usr/bin/xwininfo", "-root", "-tree"}).out << app->log();
  auto rows = records(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "held answer");
}

// The session ends (SIGTERM, as at logout) while the server still holds the answer: the
// recognition is cancelled and the application ends at once; the image saved before it stays.
TEST_F(CaptureToRecord, EndingDuringRecognitionDoesNotWaitForIt) {
  HeldOllama ollama;
  recognise_held(ollama);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app->signal_app(SIGTERM));
  EXPECT_TRUE(app->wait_exit(15s)) << app->log();
  auto rows = records(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].asset, 0);
  EXPECT_EQ(rows[0].result, "");
}

TEST_F(CaptureToRecord, RuntimeSelectorSwitchesEnginesAndShowsServerState) {
  HeldOllama ollama;
  FakeLlama llama;
  start({{"language", "en_US"}, {"ocr_engine", "ollama"}, {"ollama_host", ollama.host()}, {"llama_cpp_host", llama.host()},
         {"notification_system_enabled", false}});
  auto selector = [&] {
    return app->eval("main", "const s = document.querySelector('.ocr-runtime-selector');"
                             "return s && {engine: s.dataset.engine, status: s.dataset.status,"
                             " model: s.querySelector('.ant-select:nth-of-type(2) .ant-select-content, .ant-select:nth-of-type(2) .ant-select-selection-item')?.textContent ?? null,"
                             " text: s.textContent};")["ok"];
  };
  // Ollama: online, and the model the server offers is chosen (and saved).
  ASSERT_TRUE(app->wait_for([&] { return selector()["status"] == "online"; }, 20s)) << selector() << app->log();
  EXPECT_NE(selector()["text"].get<std::string>().find("glm-ocr:latest"), std::string::npos) << selector();

  // The user picks another engine in the selector.
  auto choose_engine = [&](const std::string& label) {
    return app->eval("main", "const select = document.querySelector('.ocr-runtime-selector .ant-select');"
                             "select.querySelector('.ant-select-selector, .ant-select-content')?.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
                             "for (let i = 0; i < 50; ++i) {"
                             "  const option = [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent === " +
                                 json_compact(Json(label)) + ");"
                             "  if (option) { option.click(); return true; }"
                             "  await new Promise((r) => setTimeout(r, 20));"
                             "}"
                             "return false;")["ok"];
  };
  ASSERT_EQ(choose_engine("llama.cpp server"), true)
      << app->eval("main", "return [...document.querySelectorAll('.ant-select-item-option')].map((o) => o.textContent);");
  ASSERT_TRUE(app->wait_for([&] { return selector()["engine"] == "llama_cpp" && selector()["status"] == "online"; }, 20s))
      << selector() << app->log();
  EXPECT_NE(selector()["text"].get<std::string>().find("GLM-OCR-Q8.gguf"), std::string::npos) << selector();

  // The server goes away: a refresh shows it offline.
  llama.stop();
  app->eval("main", "document.querySelector('.ocr-runtime-selector button[aria-label]').click(); return true;");
  ASSERT_TRUE(app->wait_for([&] { return selector()["status"] == "offline"; }, 20s)) << selector();

  // The built-in engine: it loads and is ready.
  ASSERT_EQ(choose_engine("Built-in"), true);
  ASSERT_TRUE(app->wait_for([&] { return selector()["engine"] == "local" && selector()["status"] == "ready"; }, 60s))
      << selector() << app->log();
  // It names the models it loaded, from the description shipped beside them.
  const std::string text = selector()["text"];
  EXPECT_NE(text.find("PP-OCRv4 (stand-in)"), std::string::npos) << text;
  EXPECT_EQ(text.find("PP-OCRv6"), std::string::npos) << text;
  const std::string shot = testing::build_dir() + "/tests/desktop/main_window/runtime_selector_local.png";
  std::printf("selector on the built-in engine: %s (%s)\n", shot.c_str(),
              json_compact(app->post("/__test/snapshot", {{"window", "main"}, {"path", shot}})).c_str());
  // The choice is a setting: it is in the file for the next start.
  const Json saved = app->eval("main", "return (await __TESSMARK_IPC__.invoke('load_settings')).ocr_engine;")["ok"];
  EXPECT_EQ(saved, "local");
}

// The tops of the region the four frame windows titled `title` outline, as the frames stand:
// each frame starts 3 pixels above the region but the bottom one, which starts below it.
int framed_region_top(const std::function<testing::ProcessResult(const std::vector<std::string>&)>& run,
                      const std::string& title) {
  const auto shell = run({"/usr/bin/xdotool", "search", "--name", "^" + title + "$", "getwindowgeometry", "--shell", "%@"});
  int top = -1;
  for (std::size_t at = shell.out.find("\nY="); at != std::string::npos; at = shell.out.find("\nY=", at + 1)) {
    const int y = std::stoi(shell.out.substr(at + 3));
    top = top < 0 ? y : std::min(top, y);
  }
  return top < 0 ? -1 : top + 3;
}

// The stitched image the capture stored: the largest PNG of the region's width in the data folder.
std::string stored_image(const std::filesystem::path& data, std::uint32_t width) {
  std::string best;
  std::uint32_t best_height = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.path().extension() != ".png") continue;
    auto image = image_codec::decode_png_rgba(slurp(e.path()));
    if (image && image->width == width && image->height > best_height) {
      best = e.path();
      best_height = image->height;
    }
  }
  return best;
}

// A long page in Chromium under a region clear of the control bar above it; the bar's handle
// dragged 200 pixels down moves
// the region, and the image grows by what the region passed, every line once and in order. A
// move over content that never holds still finds nothing to align with: the bar says to drag
// again, the region stays where it was, and what was taken before is kept whole.
TEST_F(CaptureToRecord, RegionMovedFromTheScrollCaptureBarOverChromium) {
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "manual"}, {"language", "en_US"}});
  if (HasFatalFailure()) return;
  const auto browser = chromium_at_its_top();
  ASSERT_TRUE(browser) << "the page never showed its top";

  const std::string bar = open_scroll_capture_bar(0, 100, 900, 400);
  ASSERT_FALSE(bar.empty()) << state();
  const std::string handle = "document.querySelector('.scroll-hud-move')";
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, "return " + handle + "?.getAttribute('aria-disabled');")["ok"] == "false"; }, 30s))
      << state();
  auto frame_top = [&] { return framed_region_top([&](const auto& argv) { return x(argv); }, "Tessmark · Capture Boundary"); };
  // The frame windows map a moment after the bar is usable.
  ASSERT_TRUE(app->wait_for([&] { return frame_top() == 100; }, 10s)) << "top " << frame_top();
  const Json at = app->eval(bar, "const r = " + handle + ".getBoundingClientRect();"
                                 "return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};")["ok"];
  auto g = bar_geometry();
  const std::string hx = std::to_string(g["X"] + at["x"].get<int>());
  const int hy = g["Y"] + at["y"].get<int>();
  std::vector<std::string> drag = {"/usr/bin/xdotool", "mousemove", hx, std::to_string(hy), "mousedown", "1"};
  for (int dy = 25; dy <= 200; dy += 25) drag.insert(drag.end(), {"mousemove", hx, std::to_string(hy + dy)});
  drag.insert(drag.end(), {"mouseup", "1"});
  ASSERT_EQ(x(drag).exit_code, 0);

  const std::string hud = "const h = document.querySelector('.scroll-hud'), p = h.querySelector('.scroll-hud-progress');"
                          "return {phase: h.dataset.phase, moving: h.dataset.moving ?? null, notice: p.dataset.notice ?? null,"
                          " detail: p.textContent, status: h.querySelector('.scroll-hud-status').textContent};";
  // While the region moves the bar says so; once it has arrived the capture is paused, 200 rows taller.
  ASSERT_TRUE(app->wait_for([&] {
    const Json h = app->eval(bar, hud)["ok"];
    return h["moving"].is_null() && h["phase"] == "paused" && frame_top() == 300;
  }, 60s)) << json_compact(app->eval(bar, hud)) << " top " << frame_top() << "\n" << state();
  Json shown_hud = app->eval(bar, hud)["ok"];
  EXPECT_TRUE(shown_hud["notice"].is_null()) << shown_hud;
  EXPECT_NE(shown_hud["detail"].get<std::string>().find(" · 500 px"), std::string::npos) << shown_hud;
  EXPECT_EQ(shown_hud["status"], "Paused");

  // Noise under the region's lower half, then one arrow-key step down with the handle focused.
  testing::Child noise({testing::build_dir() + "/tests/desktop/main_window/x_noise_window", "300", "320", "600", "240"}, x_env);
  ASSERT_TRUE(app->wait_for([&] {
    return x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark test noise$"}).exit_code == 0;
  }, 30s));
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", hx, std::to_string(hy), "click", "1"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, "return document.activeElement === " + handle + ";")["ok"] == true; }, 10s));
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Down"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, hud)["ok"]["notice"] == "scroll_capture_hud_move_unaligned"; }, 60s))
      << json_compact(app->eval(bar, hud)) << "\n" << state();
  shown_hud = app->eval(bar, hud)["ok"];
  EXPECT_EQ(shown_hud["detail"], "Try dragging the box again");
  EXPECT_EQ(shown_hud["phase"], "paused");
  // The frames go back to where the region still is.
  EXPECT_TRUE(app->wait_for([&] { return frame_top() == 300; }, 10s)) << "top " << frame_top();
  noise.stop();
  ASSERT_TRUE(app->wait_for([&] {
    return x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark test noise$"}).exit_code != 0;
  }, 30s));

  // One step up shows only what is already held: the bar says so in place of the phase, and
  // its tooltip adds why after the progress.
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", hx, std::to_string(hy), "click", "1"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, "return document.activeElement === " + handle + ";")["ok"] == true; }, 10s));
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Up"}).exit_code, 0);
  const std::string revisit = "const h = document.querySelector('.scroll-hud'), p = h.querySelector('.scroll-hud-progress');"
                              "return {hint: h.dataset.revisit ?? null, moving: h.dataset.moving ?? null, name: h.getAttribute('aria-label'),"
                              " detail: p.textContent, tooltip: p.title, labelHidden: h.querySelector('.scroll-hud-status').hidden};";
  ASSERT_TRUE(app->wait_for([&] {
    const Json h = app->eval(bar, revisit)["ok"];
    return !h["hint"].is_null() && h["moving"].is_null();
  }, 60s)) << json_compact(app->eval(bar, revisit)) << "\n" << state();
  const Json seen_revisit = app->eval(bar, revisit)["ok"];
  // Below the region there is room: a "move down" hint asks for a drag, not a scroll.
  const bool down = seen_revisit["hint"] == "move_down";
  const std::string text = down ? "Captured; drag box down" : "Area already captured";
  const std::string help = down ? "This area is already captured. Move the selection down toward the captured endpoint."
                                : "This content is already saved and will not be added twice.";
  EXPECT_EQ(seen_revisit["detail"], text) << seen_revisit;
  EXPECT_EQ(seen_revisit["name"], "Manual · " + text) << seen_revisit;
  EXPECT_EQ(seen_revisit["labelHidden"], true) << seen_revisit;
  EXPECT_NE(seen_revisit["tooltip"].get<std::string>().find(" px · " + help), std::string::npos) << seen_revisit;

  click_bar_button(bar, "finish");
  ASSERT_TRUE(app->wait_for([&] {
    const auto rows = records(db());
    return rows.size() == 1 && rows[0].asset > 0;
  }, 90s)) << state();
  const std::string image = stored_image(home / ".pix_hub", 900);
  ASSERT_FALSE(image.empty());
  const auto bars = testing::scroll_page::bars_of(image);
  ASSERT_FALSE(bars.lines.empty());
  std::string seen;  // "line:height ..." for the failure messages
  for (std::size_t i = 0; i < bars.lines.size(); ++i) seen += std::to_string(bars.lines[i]) + ":" + std::to_string(bars.heights[i]) + " ";
  SCOPED_TRACE("lines and their heights: " + seen);
  EXPECT_EQ(bars.lines.front(), 2);  // line 2 runs from 88 to 130: the region starts at 100
  EXPECT_EQ(bars.lines.back(), 13);  // line 13 runs from 572 to 614: the region ends at 600
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1) << "after line " << bars.lines[i - 1];
  for (std::size_t i = 1; i + 1 < bars.heights.size(); ++i) EXPECT_EQ(bars.heights[i], bars.heights[1]) << "line " << bars.lines[i];
}

// An automatic capture over Chromium: the back end holds Space and Escape, so a real Space
// pauses once (the bar does not act on it a second time, which would fail and say so). The
// bar's own listener takes the keys that reach its page, plain and first presses only, and a
// real Escape finishes with what was taken.
TEST_F(CaptureToRecord, SpaceAndEscapeInAnAutomaticScrollCaptureActOnce) {
  start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
         {"scroll_capture_shortcut_mode", "auto"}, {"scroll_capture_auto_scroll_speed", "slow"}, {"language", "en_US"}});
  if (HasFatalFailure()) return;
  const auto browser = chromium_at_its_top();
  ASSERT_TRUE(browser) << "the page never showed its top";

  const std::string bar = open_scroll_capture_bar(0, 100, 900, 400);
  ASSERT_FALSE(bar.empty()) << state();
  const std::string hud = "const h = document.querySelector('.scroll-hud'), p = h.querySelector('.scroll-hud-progress');"
                          "return {phase: h.dataset.phase, keys: h.dataset.keys ?? null, name: h.getAttribute('aria-label'),"
                          " notice: p.dataset.notice ?? null};";
  ASSERT_TRUE(app->wait_for([&] {
    const Json h = app->eval(bar, hud)["ok"];
    return h["phase"] == "capturing" && h["keys"] == "true";
  }, 60s)) << json_compact(app->eval(bar, hud)) << "\n" << state();
  EXPECT_EQ(app->eval(bar, hud)["ok"]["name"], "Auto · Capturing");

  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "space"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, hud)["ok"]["phase"] == "paused"; }, 30s)) << state();
  // Resume is answered once the back end's pause is in: a second pause from the bar would
  // have been refused by now and shown as a failed action.
  click_bar_button(bar, "toggle");
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, hud)["ok"]["phase"] == "capturing"; }, 30s)) << state();
  Json h = app->eval(bar, hud)["ok"];
  EXPECT_TRUE(h["notice"].is_null()) << h;
  EXPECT_EQ(h["name"], "Auto · Capturing");

  // Keys that reach the page: modified or repeated ones are left alone, a plain Space pauses.
  const auto press = [&](const std::string& init) {
    return app->eval(bar, "const e = new KeyboardEvent('keydown', {bubbles: true, cancelable: true, " + init + "});"
                          "(document.activeElement ?? document.body).dispatchEvent(e); return e.defaultPrevented;")["ok"];
  };
  for (const char* ignored : {"key: ' ', code: 'Space', ctrlKey: true", "key: 'Escape', code: 'Escape', shiftKey: true",
                              "key: ' ', code: 'Space', altKey: true", "key: 'Escape', code: 'Escape', metaKey: true",
                              "key: ' ', code: 'Space', repeat: true"}) {
    EXPECT_EQ(press(ignored), false) << ignored;
  }
  EXPECT_EQ(press("key: ' ', code: 'Space'"), true);
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, hud)["ok"]["phase"] == "paused"; }, 30s)) << state();
  h = app->eval(bar, hud)["ok"];
  EXPECT_EQ(h["name"], "Auto · Paused");
  EXPECT_TRUE(h["notice"].is_null()) << h;

  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] {
    const auto rows = records(db());
    return rows.size() == 1 && rows[0].asset > 0;
  }, 90s)) << state();
  const auto bars = testing::scroll_page::bars_of(stored_image(home / ".pix_hub", 900));
  ASSERT_FALSE(bars.lines.empty());
  EXPECT_EQ(bars.lines.front(), 2);  // the keys never scrolled the page before the capture began
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1) << "after line " << bars.lines[i - 1];
}

// The back end's window titles and error messages follow the user's language.
TEST_F(CaptureToRecord, ScrollCaptureTitlesAndErrorsInTheUsersLanguage) {
  struct Case {
    const char* language;
    const char* bar_title;
    const char* frame_title;
    const char* gone;
    const char* bar_name;
  };
  for (const Case& c : {Case{"en_US", "Tessmark · Scrolling Capture", "Tessmark · Capture Boundary",
                             "The scrolling capture session has ended or was replaced", "Manual · Capturing"},
                        Case{"zh_CN", "Tessmark · 滚动截图", "Tessmark · 滚动截图范围", "滚动截图会话已结束或已被替换",
                             "手动滚动 · 截图中"}}) {
    SCOPED_TRACE(c.language);
    app.reset();
    std::filesystem::remove(home / "bridge.json");  // the last application's, read before the next one writes its own
    start({{"scroll_capture_shortcut_enabled", true}, {"scroll_capture_shortcut", "Ctrl+Alt+J"},
           {"scroll_capture_shortcut_mode", "manual"}, {"language", c.language}});
    if (HasFatalFailure()) return;
    const std::string bar = open_scroll_capture_bar();
    ASSERT_FALSE(bar.empty()) << state();
    EXPECT_EQ(bar_geometry(c.bar_title)["WIDTH"], 400);
    // The boundary's four windows can come up a moment after the bar.
    testing::ProcessResult frames;
    EXPECT_TRUE(app->wait_for([&] {
      frames = x({"/usr/bin/xdotool", "search", "--name", std::string("^") + c.frame_title + "$"});
      return std::count(frames.out.begin(), frames.out.end(), '\n') == 4;
    }, 60s)) << frames.out;
    // A control for a capture that is not the running one is refused in the same language.
    const Json refused = app->eval(bar, "try { await __TESSMARK_IPC__.invoke('scroll_capture_pause',"
                                        " {captureId: 'scroll-0-0', expectedRevision: 0}); return null; } catch (e) { return e; }")["ok"];
    EXPECT_EQ(refused["message"], c.gone) << refused;
    EXPECT_EQ(refused["kind"], "invalid_session") << refused;
    // The bar's accessible name is in the same language.
    const std::string name = "return document.querySelector('.scroll-hud').getAttribute('aria-label');";
    EXPECT_TRUE(app->wait_for([&] { return app->eval(bar, name)["ok"] == c.bar_name; }, 30s)) << app->eval(bar, name);
    app->eval(bar, "document.querySelector('[data-action=cancel]').click(); return true;");
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["visible"] == true; }, 30s)) << state();
  }
}

// Automatic scrolling at the default speed over Chromium's long page, with no hand on it: the
// capture scrolls to the page's end by itself without losing its place, and Enter finishes
// it; the stored image holds every line from the region's first to the page's last, once each,
// in order.
TEST_F(CaptureToRecord, AutomaticScrollCaptureReachesTheEndOfALongPageAndEnterFinishesIt) {
  std::unique_ptr<testing::Child> browser;
  const std::string bar = scroll_bar_over_chromium("auto", browser, 790);
  ASSERT_FALSE(bar.empty()) << state();
  // Every notice the bar shows on the way, noted by the bar's page as it changes (a poll could
  // miss a short one); an alignment loss is a stall.
  ASSERT_EQ(app->eval(bar, "const h = document.querySelector('.scroll-hud'); window.__seenNotices = new Set();"
                           "const note = () => { const n = h.querySelector('.scroll-hud-progress')?.dataset.notice; if (n) window.__seenNotices.add(n); };"
                           "note(); new MutationObserver(note).observe(h, {subtree: true, childList: true, attributes: true}); return true;")["ok"],
            true);
  const std::string hud = "const h = document.querySelector('.scroll-hud'), p = h.querySelector('.scroll-hud-progress');"
                          "return {phase: h.dataset.phase, notice: p.dataset.notice ?? null, detail: p.textContent, clipped: p.scrollWidth > p.clientWidth,"
                          " seen: [...window.__seenNotices]};";
  Json h;
  // The scroll takes a minute at this speed: a look a second is enough, the page keeps the notices.
  const bool ended = app->wait_for([&] {
    h = app->eval(bar, hud)["ok"];
    if (h["phase"] == "paused" || h["phase"] == "completed" || h["phase"] == "partial") return true;
    std::this_thread::sleep_for(900ms);
    return false;
  }, 240s);
  ASSERT_TRUE(ended) << json_compact(h) << "\n" << state();
  const std::set<std::string> notices = h["seen"].get<std::set<std::string>>();
  if (h["notice"].is_string()) EXPECT_EQ(notices.count(h["notice"].get<std::string>()), 1u) << "the page missed a notice it shows";
  // At the end nothing moves any more; the bar says the end seems reached and that Enter
  // finishes (the pause stays). It never lost its place on the way.
  for (const char* lost : {"scroll_capture_alignment_ready", "scroll_capture_alignment_resuming", "scroll_capture_alignment_seek",
                           "scroll_capture_alignment_down"})
    EXPECT_EQ(notices.count(lost), 0u) << lost;
  EXPECT_EQ(h["phase"], "paused") << json_compact(h);
  EXPECT_EQ(h["notice"], "scroll_capture_hud_end_reached") << json_compact(h);
  EXPECT_NE(h["detail"].get<std::string>().find("Enter"), std::string::npos) << json_compact(h);
  EXPECT_EQ(h["clipped"], false) << json_compact(h);
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR")) app->snapshot(bar, std::string(keep) + "/scroll-capture-end.png");
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] {
    const auto rows = records(db());
    return rows.size() == 1 && rows[0].asset > 0;
  }, 90s)) << state();
  const auto bars = testing::scroll_page::bars_of(stored_image(home / ".pix_hub", 900));
  ASSERT_FALSE(bars.lines.empty());
  EXPECT_LE(bars.lines.front(), 3);
  EXPECT_EQ(bars.lines.back(), testing::scroll_page::kLines - 1);
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1) << "after line " << bars.lines[i - 1];
}

// A capture that stops short of what the user scrolled to says so. In manual mode the page is
// thrown far down at once, past anything the region could line up; Finish keeps every line
// that was matched, in order from the start, and the main window says the capture was cut short.
TEST_F(CaptureToRecord, AScrollCaptureCutShortSaysSoAndKeepsWhatLinedUp) {
  std::unique_ptr<testing::Child> browser;
  const std::string bar = scroll_bar_over_chromium("manual", browser, 790);
  ASSERT_FALSE(bar.empty()) << state();
  ASSERT_TRUE(app->wait_for([&] { return bar_phase(bar) == "capturing"; }, 30s)) << state();
  // Finish is offered once the first frame is in.
  ASSERT_TRUE(app->wait_for([&] { return app->eval(bar, "return !document.querySelector('[data-action=finish]').disabled;")["ok"] == true; }, 30s));
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "450", "450", "click", "--repeat", "60", "--delay", "1", "5"}).exit_code, 0);
  // The page has gone far down: the line at the screen's top is well past the region's height.
  for (const auto& v : x_env) ::putenv(const_cast<char*>(v.c_str()));
  auto screen = platform::system_screen();
  ASSERT_TRUE(app->wait_for([&] {
    auto displays = screen->displays();
    if (!displays || displays->empty()) return false;
    auto shot = screen->grab({(*displays)[0].id, 0, 100, 1280, 100});
    for (std::uint32_t y = 0; shot && y < 100; y += 2)
      if (testing::scroll_page::line_of(&shot->rgba[(std::size_t(y) * 1280 + testing::scroll_page::kBarX) * 4]) >= 60) return true;
    return false;
  }, 30s));
  click_bar_button(bar, "finish");
  ASSERT_TRUE(app->wait_for([&] {
    const auto rows = records(db());
    return rows.size() == 1 && rows[0].asset > 0;
  }, 90s)) << state();
  const auto bars = testing::scroll_page::bars_of(stored_image(home / ".pix_hub", 900));
  ASSERT_FALSE(bars.lines.empty());
  EXPECT_LE(bars.lines.front(), 3);
  EXPECT_LT(bars.lines.back(), 60);  // nothing of where the page was thrown to
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1) << "after line " << bars.lines[i - 1];
  // The main window says so.
  const std::string notices = "return [...document.querySelectorAll('.ant-message-notice, .ant-notification-notice')].map((n) => n.textContent).join('|');";
  EXPECT_TRUE(app->wait_for([&] {
    return app->eval("main", notices)["ok"].get<std::string>().find("could not be stitched reliably") != std::string::npos;
  }, 30s)) << app->eval("main", notices);
}

}  // namespace
}  // namespace tessmark
