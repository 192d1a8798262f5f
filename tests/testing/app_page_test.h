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

#include "testing/printable.h"
#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {

// Page helpers every script starts with; a test appends its own in `helpers`.
inline constexpr const char* kPageHelpers = R"(
  // Never less than a minute: a loaded machine is slow.
  const wait = async (probe, ms = 60000) => {
    const until = Date.now() + Math.max(ms, 60000);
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
    display.env = app_env;
    if (folder_dialog_shows_location) {
      // The folder dialog opens on a folder with its location field shown, as a user may keep
      // it: a field shown only once a typed "/" asks for it takes keys only once it is drawn,
      // and keys typed before that were lost under load.
      std::filesystem::create_directories(home / "config/glib-2.0/settings");
      std::ofstream(home / "config/glib-2.0/settings/keyfile")
          << "[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\nstartup-mode='cwd'\n";
      display.env.push_back("GSETTINGS_BACKEND=keyfile");
    }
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
    // A script that ran out of the bridge's time may have said how far it got.
    if (answer.value("err", "") == "timed out")
      ADD_FAILURE() << "last step: " << app->eval("main", "return [window.__step ?? null, Date.now()];");
    // An answer that is no script error (the page's process died, say) is explained in the log.
    EXPECT_TRUE(answer.contains("ok")) << testing::printable(answer) << "\n" << testing::printable_text(script)
                                       << (answer.contains("ok") || answer.dump().find("Error") != std::string::npos
                                               ? std::string()
                                               : "\napplication log (end):\n" + log_tail());
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  std::string log_tail() const {
    const std::string text = app ? app->log() : std::string();
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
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
    ASSERT_TRUE(focus(window)) << "the save dialog never took the input focus";
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+a"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "20", path}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
  }
  // Answers the window shell's folder dialog as a user does (the application started with
  // `folder_dialog_shows_location`): the folder's path replaces what the location field holds,
  // with a closing "/" naming the folder itself, and Return chooses it. The keys are typed once
  // the dialog holds the input focus; it takes them in order, so no pause is needed between
  // them. Should Return only open the folder, Select is pressed until the dialog closes.
  void choose_folder(const std::string& title, const std::string& path) {
    ASSERT_TRUE(folder_dialog_shows_location) << "start the application with folder_dialog_shows_location";
    const std::string window = save_dialog(title);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(focus(window)) << "the folder dialog never took the input focus";
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+a"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "30", path + "/"}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(app->wait_for([&] {
      if (find_window(title).empty()) return true;
      if (focus(window, 2s)) xdotool({"key", "--clearmodifiers", "alt+s"});
      return false;
    }, 60s)) << "the folder dialog stayed open";
  }
  // Closes the save dialog with Escape and waits until it is gone.
  void dismiss_save(const std::string& title) {
    const std::string window = save_dialog(title);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(focus(window)) << "the save dialog never took the input focus";
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(app->wait_for([&] { return find_window(title).empty(); }, 60s)) << "the save dialog stayed open";
  }

  // The helpers of the test's own pages, run after the common ones.
  std::string helpers;
  // Whether the application started next opens its folder dialog with the location field shown
  // (what choose_folder types into).
  bool folder_dialog_shows_location = false;
  // Variables ("NAME=value") the application started next gets besides the usual ones.
  std::vector<std::string> app_env;
  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;

 private:
  std::string find_window(const std::string& title) {
    const auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, "", x_env);
    return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
  }
  // Gives `window` the input focus and waits until the display reports it there.
  bool focus(const std::string& window, std::chrono::seconds limit = 60s) {
    return app->wait_for([&] {
      xdotool({"windowfocus", "--sync", window});
      const auto focused = testing::run_process({"/usr/bin/xdotool", "getwindowfocus"}, "", x_env);
      return focused.exit_code == 0 && focused.out.substr(0, focused.out.find('\n')) == window;
    }, limit);
  }
  std::string save_dialog(const std::string& title) {
    std::string window;
    EXPECT_TRUE(app->wait_for([&] { return !(window = find_window(title)).empty(); }, 60s))
        << "no save dialog: " << page("return document.body.innerText;")
        << testing::run_process({"/bin/sh", "-c", "for w in $(xdotool search --name .); do xdotool getwindowname $w; done"}, "", x_env).out;
    return window;
  }
};

}  // namespace tessmark
