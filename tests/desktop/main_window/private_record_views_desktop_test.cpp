// A private image record in the real application under Xvfb, with privacy checks on and
// "blur all content": every view of the image workspace that a user steps to it in shows none
// of its text on the screen (Tesseract reads the window's snapshot), while its neighbours'
// text stays readable on the same screenshot, so a blank screen cannot pass.
#include <cstring>
#include <fstream>

#include "testing/ipc_session.h"
#include "image_codec/image_codec.h"
#include "testing/running_app.h"
#include "testing/process.h"
#include "testing/tesseract.h"

namespace tessmark {
namespace {

constexpr const char* kSecret = "Mail alice@example.com card 4111 1111 1111 1111";
// Words Tesseract could read from the secret; none may show.
const char* const kSecretWords[] = {"alice", "example", "4111"};

class PrivateRecordViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records made before the window opens, with the privacy check of screenshots on.
    {
      testing::IpcSession ipc(home.path());
      Json settings = ipc.call("load_settings")["ok"];
      settings["privacy_management"]["screenshot_mode"] = "detect";
      settings["privacy_management"]["display_mode"] = "full";
      settings["language"] = "en_US";
      ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
      const std::pair<const char*, const char*> made[] = {{"1700000001000-1", "Wombat ledger 93"}, {"1700000002000-1", kSecret},
                                                          {"1700000003000-1", "Quokka invoice 57"}};
      std::int64_t at = 1700000001000;
      for (const auto& [id, text] : made) {
        const Json version{{"id", std::string(id) + "-v"}, {"result", text}, {"promptName", ""}, {"promptText", ""},
                           {"timestamp", at}, {"engine", "local"}, {"model", ""}};
        const Json record{{"id", id}, {"timestamp", at}, {"result", text}, {"engine", "local"}, {"versions", Json::array({version})}};
        ASSERT_TRUE(ipc.call("create_history_record", {{"record", record}}).contains("ok"));
        at += 1000;
      }
      const Json states = ipc.call("privacy_management_record_states", {{"kind", "ocr"}, {"recordIds", {"1700000002000-1"}}});
      ASSERT_EQ(states["ok"]["1700000002000-1"]["tagIds"], Json::array({"system:private"})) << states;
      ipc.finish();
    }
    std::ofstream(home / ".pix_hub/onboarding.json")
        << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    app = std::make_unique<RunningApp>(home);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->eval("main", "return document.querySelectorAll('.history-row[data-record-id]').length;")["ok"] == 3; }, 60s))
        << app->eval("main", "return document.body.innerText.slice(0, 2000);");
  }

  // What Tesseract reads on the main window now, enlarged twice.
  std::string screen_text(const std::string& name) {
    const std::string path = home / (name + ".png");
    if (!app->snapshot("main", path).contains("ok")) return {};
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(path, std::string(keep) + "/private-" + name + ".png", std::filesystem::copy_options::overwrite_existing);
    auto image = image_codec::decode_png_rgba(slurp(path));
    if (!image) return {};
    image_codec::RgbaImage big{image->width * 2, image->height * 2, {}};
    big.pixels.resize(std::size_t{big.width} * big.height * 4);
    for (std::uint32_t y = 0; y < big.height; ++y)
      for (std::uint32_t x = 0; x < big.width; ++x)
        std::memcpy(&big.pixels[(std::size_t{y} * big.width + x) * 4], &image->pixels[(std::size_t{y / 2} * image->width + x / 2) * 4], 4);
    auto png = image_codec::encode_png_rgba(big.pixels.data(), big.width, big.height);
    if (!png) return {};
    std::ofstream(path + ".big.png", std::ios::binary) << *png;
    return testing::tesseract_text(path + ".big.png");
  }

  std::vector<std::string> app_display() {
    return {"DISPLAY=" + app->app_environment("DISPLAY"), "XAUTHORITY=" + app->app_environment("XAUTHORITY")};
  }

  bool click(const std::string& selector) {
    return app->wait_for([&] {
      return app->eval("main", "const e = document.querySelector(" + json_compact(Json(selector)) + ");"
                               "if (!e || e.disabled) return false; e.click(); return true;")["ok"] == true;
    }, 20s);
  }
  // Where the result tab is: the record it shows.
  Json shown() {
    return app->eval("main", "return {id: document.querySelector('.ocr-result .result-area')?.dataset.recordId ?? null,"
                             " hidden: !!document.querySelector('.ocr-result-private')};")["ok"];
  }

  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
};

// Each step of a user's walk, the record the view then shows, and a neighbour's word that the
// same screenshot must show (proof that it was read at all).
struct Step {
  const char* name;
  const char* action;  // a selector clicked, or "hover:<record id>" for the pointer over a row
  const char* readable;
  bool secret_shown;  // after the user revealed it on purpose
};

TEST_F(PrivateRecordViews, NoViewShowsThePrivateTextUntilTheUserRevealsIt) {
  const Step steps[] = {
      // The list itself: the private row reads "Private content hidden" between its neighbours.
      {"list", "", "Quokka", false},
      {"hover", "hover:1700000002000-1", "Wombat", false},
      // The newest record opened in the result tab, then Next steps onto the private one and on.
      {"opened", ".history-row[data-record-id='1700000003000-1']", "Quokka", false},
      {"next-to-private", ".history-record-nav button:last-of-type", "Private", false},
      {"next-past-private", ".history-record-nav button:last-of-type", "Wombat", false},
      {"previous-to-private", ".history-record-nav button:first-of-type", "Private", false},
      // Revealed on purpose it shows; hidden again it goes.
      {"revealed", "[data-action=toggle-private]", "alice", true},
      {"hidden-again", "[data-action=toggle-private]", "Private", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string action = step.action;
    if (action.starts_with("hover:")) {
      const Json at = app->eval("main", "const r = document.querySelector(\"[data-record-id='" + action.substr(6) +
                                            "']\").getBoundingClientRect(); return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};")["ok"];
      const std::string win = testing::run_process({"/usr/bin/xdotool", "search", "--name", "^Tessmark$"}, "", app_display()).out;
      ASSERT_FALSE(win.empty());
      ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "mousemove", "--window", win.substr(0, win.find('\n')),
                                      std::to_string(at["x"].get<int>()), std::to_string(at["y"].get<int>())}, "", app_display()).exit_code, 0);
      std::this_thread::sleep_for(800ms);  // the preview opens after the pointer rests
    } else if (!action.empty()) {
      ASSERT_TRUE(click(action)) << app->eval("main", "return document.querySelector('.ocr-result')?.outerHTML ?? 'no result';");
    }
    std::string text;
    const bool read = app->wait_for([&] {
      text = screen_text(step.name);
      return text.find(step.readable) != std::string::npos;
    }, 60s);  // each look is a snapshot and a recognition: a few seconds apiece under load
    EXPECT_TRUE(read) << text;
    if (step.name == std::string("opened")) {
      // The pager's parts stand apart: Previous, the position, Next.
      Json gaps;
      ASSERT_TRUE(app->wait_for([&] {
        gaps = app->eval("main", "const nav = document.querySelector('.ocr-result .history-record-nav');"
                                 "const parts = nav ? [...nav.children].map((e) => e.getBoundingClientRect()) : [];"
                                 "if (parts.length !== 3 || parts.some((r) => r.width === 0)) return null;"
                                 "return parts.slice(1).map((r, i) => Math.round(r.left - parts[i].right));")["ok"];
        return gaps.is_array();
      }, 60s)) << app->eval("main", "return document.querySelector('.history-record-nav')?.outerHTML ?? 'no pager';");
      for (const auto& gap : gaps) EXPECT_GE(gap.get<int>(), 4) << gaps;
    }
    if (step.secret_shown) continue;
    for (const char* word : kSecretWords) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
  }
}

}  // namespace
}  // namespace tessmark
