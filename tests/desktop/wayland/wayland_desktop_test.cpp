// The application on a headless Wayland desktop (sway with the desktop portal): another
// program's copy is collected while no window of ours has the focus, and the desktop's own key
// binding, pressed with wtype, runs the command-line capture action, whose overlay fills the
// output with the portal's screenshot.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/overlay_selection.h"
#include "testing/temp_dir.h"
#include "testing/wayland_desktop.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "Tessmark 4721 OCR";

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class WaylandApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::WaylandDesktop::available()) GTEST_SKIP() << "no root or no sway here";
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    if (const auto taken = desktop_.portal_file_taken(); !taken.empty()) GTEST_SKIP() << taken;
  }
  std::string tree() { return desktop_.sway_tree(); }

  static std::string app() { return testing::build_dir() + "/src/main/tessmark"; }
  testing::WaylandDesktop desktop_{"bindsym Ctrl+Alt+c exec " + app() + " --capture\n"
                                   "for_window [title=\"Tessmark test text\"] floating enable, move position 0 0\n"};
};

// The recognised texts of the screenshot records, in order.
std::vector<std::string> recognised(const std::string& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(result, '') FROM ocr_records WHERE deleted_at_ms IS NULL ORDER BY record_pk",
                           -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// The stored recognition status of the last screenshot record ("none" when unset), printed with
// a failure beside its text.
std::string last_ocr_status(const std::string& db_path) {
  std::string out = "no record";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(ocr_status, 'none') FROM ocr_records WHERE deleted_at_ms IS NULL "
                           "ORDER BY record_pk DESC LIMIT 1", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// The number of clipboard records holding `text`; -1 while the store cannot be read.
int clipboard_records(const std::string& db_path, const std::string& text) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM paste_items WHERE text_content = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// One started application serves both checks: a copy in another program is collected with no
// window of ours in front, and the desktop's key binding starts a capture whose overlay covers
// the whole output.
TEST_F(WaylandApplication, CollectsOtherProgramsCopiesAndCapturesFromTheDesktopsKeyBinding) {
  desktop_.start({testing::build_dir() + "/tests/desktop/main_window/x_text_window", "0", "0", kText},
                 desktop_.runtime_dir() + "/text.log");
  ASSERT_TRUE(wait_for([&] { return tree().find("Tessmark test text") != std::string::npos; }, 20s)) << tree();
  desktop_.start({app()}, desktop_.runtime_dir() + "/app.log");
  ASSERT_TRUE(wait_for([&] { return tree().find("\"app_id\": \"tessmark\"") != std::string::npos; }, 30s)) << tree();
  const std::string db = desktop_.home() + "/.pix_hub/pix_hub.sqlite3";
  ASSERT_TRUE(wait_for([&] { return clipboard_records(db, "") >= 0; }, 30s)) << "no store at " << db;
  // The text window takes the focus, so no window of ours is in front.
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[title=\"Tessmark test text\"] focus"}), 0);
  const std::string copied = "Wayland 剪贴板 collected 5309";
  std::this_thread::sleep_for(2s);  // collection starts a moment after the window
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-copy", copied}), 0);
  EXPECT_TRUE(wait_for([&] { return clipboard_records(db, copied) == 1; }, 20s)) << desktop_.log_of("app.log");

  ASSERT_EQ(desktop_.run_as({"/usr/bin/wtype", "-M", "ctrl", "-M", "alt", "-k", "c", "-m", "alt", "-m", "ctrl"}), 0);
  ASSERT_TRUE(wait_for([&] { return tree().find("Tessmark · Region capture") != std::string::npos; }, 20s)) << tree();
  // The overlay is full-screen on the output and shows the screen as the portal gave it.
  const std::string after = tree();
  EXPECT_NE(after.find("\"fullscreen_mode\": 1"), std::string::npos) << after;

  // The overlay takes input once it has the focus (before that, clicks pass through it).
  EXPECT_TRUE(wait_for([&] {
    const std::string now = tree();
    const auto name = now.find("\"name\": \"Tessmark · Region capture\"");
    const auto node = name == std::string::npos ? name : now.rfind("\"id\":", name);
    return node != std::string::npos && now.substr(node, name - node).find("\"focused\": true") != std::string::npos;
  }, 10s)) << tree();
  // A region dragged over the text (the text window floats at the top left), then Enter; made
  // again while the overlay stays up, as a drag can come before it takes input. A press inside a
  // region drawn before moves that region, so each drag starts a little outside the last one.
  int attempt = 0;
  EXPECT_TRUE(testing::select_until_overlay_closes(
      [&] {
        const int grown = 2 * attempt++;
        EXPECT_EQ(desktop_.run_as({testing::build_dir() + "/tests/desktop/wayland/wl_pointer_drag", "1024", "768",
                                   std::to_string(470 + grown), std::to_string(112 + grown), "2", "2"}),
                  0);
        // wtype's first key after the focus moved can be lost: a Shift goes first.
        EXPECT_EQ(desktop_.run_as({"/usr/bin/wtype", "-k", "Shift_L", "-k", "Return"}), 0);
      },
      [&] { return tree().find("Tessmark · Region capture") != std::string::npos; }))
      << tree() << "\n" << desktop_.log_of("app.log");
  std::vector<std::string> texts;
  EXPECT_TRUE(wait_for([&] {
    texts = recognised(db);
    return !texts.empty() && texts.back().find("4721") != std::string::npos;
  }, 30s)) << (texts.empty() ? "no screenshot record" : texts.back()) << " (" << last_ocr_status(db) << ")\n"
           << desktop_.log_of("app.log");
  if (!texts.empty()) {
    EXPECT_NE(texts.back().find("Tessmark"), std::string::npos) << texts.back();
  }
}

// Where the compositor offers no data-control (GNOME; here it is hidden from the application),
// a copy made while another program is in front is collected once a Tessmark window has the
// focus, and only once however often the focus comes back.
TEST_F(WaylandApplication, CollectsWhileOurWindowHasTheFocusWhereNoProgramMayWatchTheClipboard) {
  desktop_.start({testing::build_dir() + "/tests/desktop/main_window/x_text_window", "0", "0", kText},
                 desktop_.runtime_dir() + "/text.log");
  ASSERT_TRUE(desktop_.wait_for_window("Tessmark test text", 20s)) << tree();
  desktop_.start({"/usr/bin/env", "TESSMARK_TEST_HIDE_DATA_CONTROL=1", app()}, desktop_.runtime_dir() + "/app.log");
  ASSERT_TRUE(desktop_.wait_for_window("\"app_id\": \"tessmark\"", 30s)) << tree();
  const std::string db = desktop_.home() + "/.pix_hub/pix_hub.sqlite3";
  ASSERT_TRUE(wait_for([&] { return clipboard_records(db, "") >= 0; }, 30s)) << "no store at " << db;
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[title=\"Tessmark test text\"] focus"}), 0);
  std::this_thread::sleep_for(2s);  // collection starts a moment after the window
  const std::string copied = "Focus 剪贴板 collected 6607";
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-copy", copied}), 0);
  // Nothing is seen while another program is in front: the application has no data-control.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(clipboard_records(db, copied), 0) << desktop_.log_of("app.log");
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[app_id=\"tessmark\"] focus"}), 0);
  EXPECT_TRUE(wait_for([&] { return clipboard_records(db, copied) == 1; }, 20s)) << desktop_.log_of("app.log");
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[title=\"Tessmark test text\"] focus"}), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[app_id=\"tessmark\"] focus"}), 0);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(clipboard_records(db, copied), 1);
}

// Where the desktop offers the shortcuts portal (here the test's own, with a screenshot portal
// beside it), the application binds its shortcuts there instead of pointing at the desktop's
// keyboard settings, and the portal's Activated signal starts a capture.
class WaylandPortalShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::WaylandDesktop::available()) GTEST_SKIP() << "no root or no sway here";
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
  }
  std::string tree() { return desktop_.sway_tree(); }
  // Calls a method of the test portal's control interface; answers what dbus-send printed.
  std::string ask_portal(const std::vector<std::string>& call) {
    const std::string out = desktop_.runtime_dir() + "/portal-answer.txt";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply",
                                     "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"};
    argv.insert(argv.end(), call.begin(), call.end());
    desktop_.run_as(argv, out);
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  testing::WaylandDesktop desktop_{"", {"shortcuts", "screenshot"}};
};

TEST_F(WaylandPortalShortcuts, BindsTheShortcutsThereAndTheirActivationStartsACapture) {
  desktop_.start({testing::build_dir() + "/src/main/tessmark"}, desktop_.runtime_dir() + "/app.log");
  ASSERT_TRUE(desktop_.wait_for_window("\"app_id\": \"tessmark\"", 30s)) << tree();
  // The default region capture chord, Alt+Super+C, goes to the desktop as its preferred trigger.
  std::string bound;
  const std::regex capture(R"(tessmark-(\d+)=ALT\+LOGO\+c;)");
  std::smatch found;
  ASSERT_TRUE(wait_for([&] {
    bound = ask_portal({"org.tessmark.test.Portal.Bound"});
    return std::regex_search(bound, found, capture);
  }, 30s)) << bound << desktop_.log_of("app.log");
  const std::string id = "tessmark-" + found[1].str();
  EXPECT_EQ(desktop_.log_of("app.log").find("shortcuts need adjusting"), std::string::npos);
  ask_portal({"org.tessmark.test.Portal.Activate", "string:" + id});
  EXPECT_TRUE(desktop_.wait_for_window("Tessmark · Region capture", 20s)) << tree() << desktop_.log_of("app.log");
}

}  // namespace
}  // namespace tessmark
