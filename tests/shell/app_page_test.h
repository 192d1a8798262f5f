// What the desktop tests of the settings dialog share: the application started on its own
// display (remembered for xdotool), page scripts run after common helpers, and the window
// shell's save dialog answered or dismissed as a user does.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/running_app.h"
#include "testing/process.h"

namespace tessmark {

// Page helpers every script starts with; a test appends its own in `helpers`.
inline constexpr const char* kPageHelpers = R"(
  const wait = async (probe, ms = 30000) => {
    const until = Date.now() + ms;
    for (;;) {
      const value = probe();
      if (value) return value;
      if (Date.now() > until) throw new Error('timed out: ' + probe);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const dialog = () => document.querySelector('.settings-dialog');
  const openSettings = async () => {
    // A settings reload may have closed the dialog while the top bar is still being drawn.
    if (!document.querySelector('.dialog-settings .settings-nav'))
      (await wait(() => document.querySelector('.topbar [data-topbar-action=settings]'))).click();
    await wait(() => document.querySelector('.dialog-settings .settings-nav'));
  };
  // The language, chosen in the General tab as a user does.
  const chooseLanguage = async (label) => {
    await openSettings();
    document.querySelector('[data-settings-nav="general"]').click();
    const select = await wait(() => document.querySelector('.settings-content [data-setting="language"] .ant-select'));
    select.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    const option = await wait(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent.trim() === label && o.offsetParent !== null));
    option.click();
  };
  // Text that looks like a message key rather than a translated string.
  const rawKeys = (el = dialog()) => (el.innerText.match(/\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g) || []);
  const ipc = (name, args = {}) => __TESSMARK_IPC__.invoke(name, args);
  const settings = () => ipc('load_settings');
  const setInput = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
)";

class AppPageTest : public ::testing::Test {
 protected:
  // Writes settings.json first unless it is empty; `before_app` is a shell command run on the
  // display before the application starts.
  void start(const std::string& settings_json, const std::string& before_app = "") {
    if (!settings_json.empty()) {
      std::filesystem::create_directories(home / ".pix_hub");
      std::ofstream(home / ".pix_hub/settings.json") << settings_json;
    }
    AppDisplay display;
    display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "'" + before_app;
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    const std::string vars = slurp(home / "display");
    x_env = {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  }
  // `before_app` as for start(): what the next display gets first (a window manager, say).
  void restart(const std::string& before_app = "") {
    app.reset();
    // The next application writes its own bridge address.
    std::filesystem::remove(home / "bridge.json");
    std::filesystem::remove(home / "display");
    start("", before_app);
  }
  // Runs a page script after the helpers; fails the test on a script error.
  Json page(const std::string& script) {
    const Json answer = app->eval("main", std::string(kPageHelpers) + helpers + script);
    EXPECT_TRUE(answer.contains("ok")) << answer << "\n" << script;
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, "", x_env).exit_code;
  }
  Json stored(const std::string& key) { return page("return (await settings())['" + key + "'];"); }
  // Answers the window shell's save dialog as a user does: types the path into its name field.
  void save_as(const std::string& title, const std::string& path) {
    const std::string window = save_dialog(title);
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+a"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "20", path}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
  }
  // Answers the window shell's folder dialog: a typed "/" opens its location field, Return
  // opens the typed folder, and Select chooses the folder now shown.
  void choose_folder(const std::string& title, const std::string& path) {
    const std::string window = save_dialog(title);
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(xdotool({"type", "/"}), 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(xdotool({"type", "--delay", "30", path.substr(1) + "/"}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(app->wait_for([&] {
      if (find_window(title).empty()) return true;
      xdotool({"windowfocus", "--sync", window});
      xdotool({"key", "--clearmodifiers", "alt+s"});
      return false;
    }, 30s)) << "the folder dialog stayed open";
  }
  // Closes the save dialog with Escape and waits until it is gone.
  void dismiss_save(const std::string& title) {
    const std::string window = save_dialog(title);
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(app->wait_for([&] { return find_window(title).empty(); }, 30s)) << "the save dialog stayed open";
  }

  // The helpers of the test's own pages, run after the common ones.
  std::string helpers;
  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;

 private:
  std::string find_window(const std::string& title) {
    const auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, "", x_env);
    return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
  }
  std::string save_dialog(const std::string& title) {
    std::string window;
    EXPECT_TRUE(app->wait_for([&] { return !(window = find_window(title)).empty(); }, 30s))
        << "no save dialog: " << page("return document.body.innerText;")
        << testing::run_process({"/bin/sh", "-c", "for w in $(xdotool search --name .); do xdotool getwindowname $w; done"}, "", x_env).out;
    return window;
  }
};

}  // namespace tessmark
