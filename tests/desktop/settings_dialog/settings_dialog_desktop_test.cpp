// The settings dialog in the real application: every tab opens without raw message keys in
// both languages; a value changed in each tab is saved, survives a restart and takes effect
// (a shortcut recorded with xdotool starts a capture, collection switched on collects an xclip
// text); a shortcut another X client holds shows its conflict; the prompt template manager.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "testing/app_page_test.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

// This dialog's own page helpers, after the common ones.
const char* kHelpers = R"(
  const openTab = async (key) => {
    await openSettings();
    document.querySelector(`[data-settings-nav="${key}"]`).click();
    const content = await wait(() => document.querySelector(`.settings-content[data-settings-content="${key}"]`));
    // Some tabs load their code on first use: wait for their text before reading it.
    await wait(() => content.innerText.trim().length > 20);
  };
  const switchOf = (name) => document.querySelector(`.settings-content [data-setting-control="${name}"]`);
  const chooseOption = async (setting, label) => {
    const select = document.querySelector(`.settings-content [data-setting="${setting}"] .ant-select`);
    select.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    const option = await wait(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent.trim() === label && o.offsetParent !== null));
    option.click();
  };
)";

// Each test here starts the application with its own settings JSON, drives the page through
// scripts and then compares what the page shows with what `stored` reads back. The fixture adds
// just the dialog's script helpers; starting, restarting and polling come from the base class.
class SettingsDialog : public AppPageTest {
 protected:
  // Set in the constructor so that the helpers are in place before a test body runs its first
  // `page` call; the scripts below use `openTab`, `switchOf` and `chooseOption` without defining
  // them.
  SettingsDialog() { helpers = kHelpers; }
};

// These are attribute values, not titles: `openTab` puts the key both in the `data-settings-nav`
// selector it clicks and in the `data-settings-content` selector it waits for. A key without a
// navigation entry makes the script fail on the click, since `querySelector` gives null.
const std::vector<std::string> kTabs = {"general",   "notifications",    "screenshot",  "ocr",           "paste",
                                        "privacy_management", "ai_assistant", "shortcuts", "output_shortcuts", "maintenance", "software_about", "about"};

// Runs in three stages: the tabs are checked in Chinese, one value is changed in each of several
// tabs, with the language last, and then the tabs are checked again in English. The restart at the
// end shows that the changed values come back from storage and not from the page's memory.
TEST_F(SettingsDialog, EveryTabOpensInBothLanguagesAndChangesSurviveARestart) {
  // The switches changed further down are not seeded, so their clicks depend on the application's
  // defaults. One click must turn `notify_ocr_done` and `hide_on_screenshot` off and
  // `text_paste_save_versions` on; a changed default would make the matching wait below time out.
  start(R"({"language": "zh_CN", "ocr_engine": "local"})");
  // Alt+8 opens the dialog on the General tab.
  page("window.dispatchEvent(new KeyboardEvent('keydown', {altKey: true, code: 'Digit8', key: '8', bubbles: true})); await wait(() => document.querySelector('.dialog-settings .settings-nav')); return true;");
  // Read before any `openTab` call, because that helper selects a tab itself and would hide which
  // one the shortcut opened.
  EXPECT_EQ(page("return dialog().dataset.settingsTab;"), "general");

  // Opens the tabs one after another and expects no untranslated keys in any of them. The argument
  // does not switch the language, it just labels the failure message, so the caller has to put the
  // page in that language first. The checks are EXPECTs, so one bad tab does not keep the rest
  // from being looked at.
  auto check_tabs = [&](const std::string& language) {
    for (const auto& tab : kTabs) {
      // `openTab` returns once the tab holds more than 20 characters of text. Reading the keys
      // earlier could pass on a tab that is still empty.
      const Json raw = page("await openTab('" + tab + "'); return rawKeys();");
      EXPECT_EQ(raw, Json::array()) << language << " " << tab;
    }
    // The shortcut reference sits behind the second sub-tab (index 1), which the loop above does
    // not open, so its texts need a pass of their own. The wait for its element keeps the check
    // from reading the first sub-tab again.
    const Json reference = page("await openTab('shortcuts'); "
                                "[...document.querySelectorAll('.settings-subtabs .ant-segmented-item')][1].click(); "
                                "await wait(() => document.querySelector('.settings-shortcut-reference')); return rawKeys();");
    EXPECT_EQ(reference, Json::array()) << language << " reference";
  };
  check_tabs("zh_CN");
  // Compares titles and order together: the list comes in document order, so moving a navigation
  // entry fails here as much as renaming one does.
  EXPECT_EQ(page("return [...document.querySelectorAll('.settings-nav-item')].map((e) => e.textContent);"),
            Json({"通用", "通知", "截图", "文字识别", "内容收集", "隐私管理", "AI 助手", "功能快捷键", "输出快捷键", "软件维护", "数据管理", "关于软件", "关于作者"}));

  // One value per tab, through the controls.
  page("await openTab('notifications'); switchOf('notify_ocr_done').click(); return true;");
  // The click returns before the save has gone through, so the stored value is polled. It is an
  // ASSERT because the comparison after the restart has no meaning if the value was never saved.
  ASSERT_TRUE(app->wait_for([&] { return stored("notify_ocr_done") == false; }, 20s));
  page("await openTab('screenshot'); switchOf('hide_on_screenshot').click(); return true;");
  ASSERT_TRUE(app->wait_for([&] { return stored("hide_on_screenshot") == false; }, 20s));
  // `chooseOption` finds an option by its visible label, so this line works only while the page is
  // Chinese. What is stored is the language-neutral `paragraphs`, which is why the same choice can
  // be read back under its English label after the restart.
  page("await openTab('ocr'); await chooseOption('local_ocr_text_format', '自然段'); return true;");
  ASSERT_TRUE(app->wait_for([&] { return stored("local_ocr_text_format") == "paragraphs"; }, 20s));
  page("await openTab('paste'); switchOf('text_paste_save_versions').click(); return true;");
  ASSERT_TRUE(app->wait_for([&] { return stored("text_paste_save_versions") == true; }, 20s));
  // `check_tabs` left this tab after opening its second sub-tab, so the first one is chosen
  // explicitly. The wait covers the moment in which the switch is not yet in the page; clicking at
  // once could hit null.
  page("await openTab('shortcuts'); [...document.querySelectorAll('.settings-subtabs .ant-segmented-item')][0].click(); "
       "await wait(() => switchOf('toggle_window_shortcut_enabled')); switchOf('toggle_window_shortcut_enabled').click(); return true;");
  ASSERT_TRUE(app->wait_for([&] { return stored("toggle_window_shortcut_enabled") == false; }, 20s));
  // The language takes effect at once.
  page("await openTab('general'); await chooseOption('language', 'English'); return true;");
  // The document's `lang` attribute is the sign that the page itself has changed over, not just
  // the setting. The second round of tab checks must not begin before it, or it could read Chinese
  // texts.
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "en-US"; }, 20s));
  // Repeats the whole pass, including the shortcut reference, since a key can be translated in one
  // language and missing in the other.
  check_tabs("en_US");
  EXPECT_EQ(page("return [...document.querySelectorAll('.settings-nav-item')].map((e) => e.textContent);"),
            Json({"General", "Notifications", "Screenshots", "OCR", "Content collection", "Privacy management", "AI assistant", "Action shortcuts", "Output shortcuts",
                  "Maintenance", "Data", "About the app", "About the creator"}));

  // From here on the page is new, so what it shows must have been loaded from the saved settings.
  restart();
  // Waiting for the language first also matters for the next step, which expects the English label
  // `Paragraphs`.
  EXPECT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "en-US"; }, 20s));
  // Reads the controls and not the stored settings, to show that the tabs display the saved
  // values. Each value is taken right after its own tab is opened, because `switchOf` searches the
  // page for a control that has to be there.
  const Json after = page(R"(
    const out = {};
    await openTab('notifications'); out.ocr_done = switchOf('notify_ocr_done').getAttribute('aria-checked');
    await openTab('screenshot'); out.hide = switchOf('hide_on_screenshot').getAttribute('aria-checked');
    await openTab('ocr'); out.format = document.querySelector('[data-setting="local_ocr_text_format"] .ant-select').innerText.trim();
    await openTab('paste'); out.versions = switchOf('text_paste_save_versions').getAttribute('aria-checked');
    await openTab('shortcuts'); out.toggle = switchOf('toggle_window_shortcut_enabled').getAttribute('aria-checked');
    return out;)");
  // The expected values are strings because `aria-checked` is an attribute: a switch that is off
  // yields `"false"`, not the JSON value false. The field name and the whole result go into the
  // message, as one loop body serves the five values.
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"ocr_done", "false"}, {"hide", "false"}, {"format", "Paragraphs"}, {"versions", "true"}, {"toggle", "false"}}) {
    EXPECT_EQ(after[field], value) << field << " " << after;
  }
}

// Covers two settings whose effect lies outside the dialog. Keys come from xdotool and text from
// xclip, so both pass through the X server as a user's would, and the page's event counters show
// whether the application reacted.
TEST_F(SettingsDialog, ARecordedShortcutStartsACaptureAndCollectionSwitchedOnCollects) {
  // The seeded shortcut differs from the one recorded below, so finding `Ctrl+Alt+K` stored can
  // come only from the recording. Collection starts off because the later click toggles the
  // switch: from on, it would turn collection off.
  start(R"({"language": "en_US", "screenshot_shortcut_enabled": true, "screenshot_shortcut": "Alt+Super+C",
    "clipboard_collection_enabled": false})");
  // The listeners go in before anything can trigger them, and their counters sit on `window` so
  // that later `page` calls can read them; a restart loses them. The script returns only when the
  // recorder carries the `recording` class, since a key sent earlier would not reach a recorder
  // that is not yet listening.
  page(R"(window.__seen = {shots: 0, saved: 0};
    await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', () => { window.__seen.shots += 1; });
    await __TESSMARK_IPC__.listen('clipboard-collection-saved', () => { window.__seen.saved += 1; });
    await openTab('shortcuts');
    document.querySelector('[data-shortcut-recorder="screenshot"] button').click();
    await wait(() => document.querySelector('[data-shortcut-recorder="screenshot"].recording'));
    return true;)");
  // A real key press through X, not a DOM event.
  ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}), 0);
  // The recorder stores its own spelling of the press: `ctrl+alt+k` as sent becomes `Ctrl+Alt+K`.
  // The rest of the test needs this shortcut, so the test stops here with the application's log if
  // it is not saved.
  ASSERT_TRUE(app->wait_for([&] { return stored("screenshot_shortcut") == "Ctrl+Alt+K"; }, 30s)) << app->log();
  // The row is checked apart from the stored value, because the page has to take up the saved
  // shortcut before its `kbd` element changes.
  EXPECT_TRUE(app->wait_for([&] {
    return page("return document.querySelector('[data-shortcut-recorder=\"screenshot\"] kbd').textContent;") == "Ctrl+Alt+K";
  }, 10s));
  // The recording has ended on the back end: the new key starts a capture.
  ASSERT_TRUE(app->wait_for([&] { return page("return !document.querySelector('[data-shortcut-recorder=\"screenshot\"].recording');") == true; }, 10s));
  // The same key again, now outside a recording. The wait above has to come first: during a
  // recording the press would go to the recorder and prove nothing about the registered shortcut.
  ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}), 0);
  // The counter is raised by the event the page receives, so this shows that the shortcut was
  // triggered without inspecting any capture window.
  EXPECT_TRUE(app->wait_for([&] { return page("return window.__seen.shots;").get<int>() >= 1; }, 30s)) << app->log();

  // Collection: switched on in its tab, an xclip text is collected and counted.
  page("document.querySelector('.ant-modal-wrap .ant-modal-close')?.click(); return true;");
  // `openTab` opens the settings again after the dialog was closed, so the tab is reached through
  // a freshly opened dialog.
  page("await openTab('paste'); switchOf('clipboard_collection_enabled').click(); return true;");
  // A stored setting does not yet mean that the clipboard is being observed, so a second wait
  // follows for the card to report `watching`. A text copied between the two moments might go
  // unnoticed.
  ASSERT_TRUE(app->wait_for([&] { return stored("clipboard_collection_enabled") == true; }, 30s));
  ASSERT_TRUE(app->wait_for([&] {
    return page("return document.querySelector('.settings-collection-card')?.dataset.collectionState;") == "watching";
  }, 30s)) << page("return dialog().innerText;");
  // xclip stays in the background to serve the selection after the shell has ended. Its output
  // goes to `/dev/null` so that it does not keep the output pipe of `run_process` open. `x_env`
  // points it at the same display as the application.
  testing::run_process({"/bin/sh", "-c", "printf 'collected by the settings test' | xclip -selection clipboard -i >/dev/null 2>&1"}, "", x_env);
  // The saved event arrives after the text is picked up, so it is polled; the count shown in the
  // dialog is checked separately below.
  EXPECT_TRUE(app->wait_for([&] { return page("return window.__seen.saved;").get<int>() >= 1; }, 30s)) << app->log();
  // The singular wording pins the number: `1 record` appears only when exactly one was counted for
  // the day.
  EXPECT_TRUE(app->wait_for([&] { return page("return dialog().innerText.includes('1 record collected today');") == true; }, 30s))
      << page("return dialog().innerText;");

  // The two stored values are compared again after a new start, to show that start-up neither
  // drops nor overwrites them.
  restart();
  EXPECT_EQ(stored("screenshot_shortcut"), "Ctrl+Alt+K");
  EXPECT_EQ(stored("clipboard_collection_enabled"), true);
}

// Two keys are held by other X clients: one belongs to an enabled shortcut, which must be reported
// as unavailable, the other to a disabled one, which must refuse to be enabled. Each state is
// checked in the page and, where it is saved, in storage as well.
TEST_F(SettingsDialog, AHeldShortcutShowsItsConflictAndARefusedSaveKeepsTheStoredValue) {
  // Another client holds Ctrl+Alt+J before the application starts, and Ctrl+Alt+G.
  const std::string grab = testing::build_dir() + "/tests/shortcuts/x_grab_key";
  // The second argument is a shell fragment that starts with `&&`, so it chains onto a command
  // before it. `sleep 100000` feeds each helper an input that stays open, the trailing `&` puts
  // the pipeline in the background, and the last `sleep 1` leaves time for the grabs to be made.
  // Each helper writes to its own file, so their outputs do not mix.
  start(R"({"language": "zh_CN", "screenshot_shortcut_enabled": true, "screenshot_shortcut": "Ctrl+Alt+J",
    "toggle_window_shortcut_enabled": false, "toggle_window_shortcut": "Ctrl+Alt+G",
    "path_ref_shortcut_enabled": true, "path_ref_shortcut": "Ctrl+Alt+P"})",
        " && (sleep 100000 | " + grab + " j ctrl alt > '" + home / "grab1" + "' &) && (sleep 100000 | " + grab + " g ctrl alt > '" +
            home / "grab2" + "' &) && sleep 1");
  // Confirms that the helper really holds the key. Without this, a helper that failed to start
  // would show up below as a missing warning and point at the wrong cause.
  ASSERT_NE(slurp(home / "grab1").find("grabbed"), std::string::npos);
  // The notice under the title bar.
  EXPECT_TRUE(app->wait_for([&] { return page("return !!document.querySelector('[data-shortcut-notice] [data-notice-feature=\"screenshot\"]');") == true; }, 30s));
  // The tab: the row names the held shortcut; no raw keys.
  const Json row = page(R"(await openTab('shortcuts');
    const warning = await wait(() => document.querySelector('[data-shortcut-failure="screenshot"]'));
    return {text: warning.firstChild.textContent, raw: rawKeys()};)");
  // Only the first child's text is compared, which leaves out other elements in the warning, such
  // as a retry link. The page writes the shortcut with spaces, `Ctrl + Alt + J`, while the setting
  // is stored without them.
  EXPECT_EQ(row["text"], "主截图快捷键（Ctrl + Alt + J）已被占用，暂时无法使用。");
  EXPECT_EQ(row["raw"], Json::array());

  // Enabling the held window shortcut is refused: the error shows and the switch stays off.
  page("switchOf('toggle_window_shortcut_enabled').click(); return true;");
  // The errors are joined into one string, so no error element gives an empty string and the wait
  // goes on; any text ends it. The exact wording is not compared.
  EXPECT_TRUE(app->wait_for([&] {
    return page("return [...document.querySelectorAll('[data-shortcut-row=\"toggle_window\"] .settings-inline-error')].map((e) => e.textContent).join();") != "";
  }, 30s));
  // Read after the error has appeared. Right after the click the switch could still be off merely
  // because no answer had come, and the check would pass without showing a refusal.
  EXPECT_EQ(page("return switchOf('toggle_window_shortcut_enabled').getAttribute('aria-checked');"), "false");
  // A refused save must leave the stored value as it was, not just the switch.
  EXPECT_EQ(stored("toggle_window_shortcut_enabled"), false);

  // The title bar: hidden while the start-up repair still retries; once it gave up, the held
  // key reads as unavailable (a conflict is only told for PrintScreen alone).
  const auto status = [&] { return page("return await __TESSMARK_IPC__.invoke('get_screenshot_shortcut_registration_status');"); };
  // Each poll asks the back end anew through `status()`. The fields compared next may still change
  // while the repair is running, so nothing is read from them before `repairing` is false.
  ASSERT_TRUE(app->wait_for([&] { return status()["repairing"] == false; }, 120s)) << status();
  // Taken once, so that the three fields below describe the same moment.
  const Json settled = status();
  EXPECT_EQ(settled["enabled"], true);
  EXPECT_EQ(settled["registered"], false);
  EXPECT_EQ(settled["conflict"], false);
  EXPECT_TRUE(app->wait_for([&] {
    return page("return document.querySelector('.topbar [data-screenshot-status]')?.getAttribute('aria-label') ?? '';") ==
           "截图快捷键无法启用，点击重试（Ctrl+Alt+J）";
  }, 30s)) << page("return document.querySelector('.topbar').outerHTML;");
}

TEST_F(SettingsDialog, ARefusedRowSaysWhichShortcutIsTakenAndItsRetryEnablesItOnceItIsFree) {
  // Another client holds Ctrl+Alt+J from before the start, in a process group of its own that
  // the test ends to let go of the key.
  const std::string grab = testing::build_dir() + "/tests/shortcuts/x_grab_key";
  // `setsid` makes the inner shell the leader of a new process group, so the pid written to
  // `grab.pid` is also the id of the group that holds the shell, `sleep` and the helper. The test
  // needs that id to end the three together.
  start(R"({"language": "en_US", "screenshot_shortcut_enabled": true, "screenshot_shortcut": "Ctrl+Alt+J",
    "toggle_window_shortcut_enabled": false})",
        " && (setsid sh -c \"sleep 100000 | " + grab + " j ctrl alt > '" + home / "grab" + "'\" & echo $! > '" + home / "grab.pid" + "') && sleep 1");
  // The warning checked below has to come from a key that is really held, so the helper's own
  // report is read first.
  ASSERT_NE(slurp(home / "grab").find("grabbed"), std::string::npos);
  const auto status = [&] { return page("return await ipc('get_screenshot_shortcut_registration_status');"); };
  // The start-up repair has given up: from here on only a repair the user asks for registers it.
  ASSERT_TRUE(app->wait_for([&] { return status()["repairing"] == false; }, 120s)) << status();
  // Collects what is needed about the warning in a single script: its text without the link, the
  // link's label, or null if it is missing, and whether its box lies within the left, right and
  // bottom edges of the window. A long English sentence can fail that last check while the text
  // itself is right.
  const Json row = page(R"(await openTab('shortcuts');
    const warning = await wait(() => document.querySelector('[data-shortcut-failure="screenshot"]'));
    const retry = warning.querySelector('[data-shortcut-retry="screenshot"]');
    const r = warning.getBoundingClientRect();
    return {text: warning.firstChild.textContent, retry: retry?.textContent.trim() ?? null, raw: rawKeys(),
            inside: r.left >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight};)");
  EXPECT_EQ(row["text"], "Main screenshot shortcut (Ctrl + Alt + J) is already in use and is currently unavailable.");
  // A missing link arrives as null and fails here, before the click further down depends on it.
  EXPECT_EQ(row["retry"], "Retry enabling");
  EXPECT_EQ(row["raw"], Json::array());
  EXPECT_EQ(row["inside"], true);
  // Takes an image of the row while the warning is still shown; the steps below make it go away.
  EXPECT_TRUE(app->snapshot("main", home / "row_warning_en.png").contains("ok"));
  // `overwrite_existing` is needed because the target name is fixed: with a picture from an
  // earlier run in place, `copy_file` would otherwise throw.
  std::filesystem::copy_file(home / "row_warning_en.png", "/tmp/settings_row_warning_en.png", std::filesystem::copy_options::overwrite_existing);

  // The other client lets go; the row's link registers the shortcut and the warning goes.
  const int pid = std::stoi(slurp(home / "grab.pid"));
  // A negative pid signals the whole process group. Ending just the shell could leave the helper
  // running with the key still grabbed. The newline that `echo` put into the pid file does no
  // harm, as `stoi` stops at the first character that is not a digit.
  ASSERT_EQ(::kill(-pid, SIGTERM), 0);
  // Signal 0 sends nothing and merely asks whether the group still exists, so the call starts to
  // fail once its processes are gone. The X server drops a client's grabs when its connection
  // closes, so clicking before that could find the key still taken.
  ASSERT_TRUE(app->wait_for([&] { return ::kill(-pid, 0) != 0; }, 30s));
  // The link is looked up again and not kept from the earlier script, since each `page` call is a
  // script of its own.
  page("document.querySelector('[data-shortcut-retry=\"screenshot\"]').click(); return true;");
  // The warning going away is the page's side of the result; the back end's registration state is
  // checked next, so a row that merely hides its warning does not pass.
  EXPECT_TRUE(app->wait_for([&] { return page("return !document.querySelector('[data-shortcut-failure=\"screenshot\"]');") == true; }, 60s));
  EXPECT_EQ(status()["registered"], true) << status();
}

// The guide's tips after it was finished: copying recognized text three times, saving a note and
// tagging a record each bring their tip once, one per start of the window (tips are spaced).
TEST_F(SettingsDialog, CopyingNotingAndTaggingRecordsBringTheGuidesTipsEachOnce) {
  // The guide's file must exist before the first start so that the application finds the guide
  // finished and its tips on. `copyCount` starts at 0 and no tip is dismissed, so the three copies
  // made below are the first ones counted.
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/onboarding.json") << R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0})";
  // A window manager is part of this start because `focus_main` uses xdotool's `windowactivate`,
  // which asks the window manager to do the work.
  start(R"({"language": "zh_CN", "screenshot_copy_mode": "image"})", kWithOpenbox);
  // Builds the record without a capture: a canvas is drawn, the part of its data URL after the
  // comma is the base64 image, and the saved path and asset key go into the new record. The text
  // is given in `result`, so no recognition has to run. The fixed id `tip-image` is what the row
  // lookup below searches for.
  ASSERT_EQ(page(R"(
    const canvas = document.createElement('canvas');
    canvas.width = 260; canvas.height = 60;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 260, 60); g.fillStyle = '#000'; g.font = '24px sans-serif'; g.fillText('Invoice total 42', 10, 40);
    const saved = await ipc('save_ocr_image', {imageBase64: canvas.toDataURL('image/png').split(',')[1], filename: 'tip.png'});
    await ipc('create_history_record', {record: {id: 'tip-image', timestamp: Date.now(), result: 'Invoice total 42', versions: [],
      imagePath: saved.path, imageAssetFilePk: saved.assetFilePk}, captureId: null});
    return true;)"), true);
  // Script helpers for this test alone, put in front of each script that needs them. `row` looks
  // the row up each time because the list may draw it anew. `fromMenu` waits until the menu has
  // closed, so a second call cannot pick an item from the old one. `typeInto` calls the
  // prototype's value setter, passing by one that a framework may have placed on the element, so
  // that the input event counts as a change. `stored` here is a script function, unlike the C++
  // one.
  const std::string tip_helpers = R"(
    const row = () => document.querySelector('[data-history-row][data-record-id="tip-image"]');
    const fromMenu = async (label) => {
      (await wait(() => row()?.querySelector('.history-row-menu'))).click();
      const item = await wait(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')]
        .find((i) => i.textContent.trim() === label && i.getAttribute('aria-disabled') !== 'true'));
      item.click();
      await wait(() => !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item'));
    };
    const typeInto = (el, value) => {
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', {bubbles: true}));
    };
    // The dismissed tips once `id` is among them (its save follows the tip), or after a while.
    const stored = async (id) => {
      const end = Date.now() + 20000;
      for (;;) {
        const dismissed = (await ipc('get_onboarding')).preferences.dismissedTips;
        if (dismissed.includes(id) || Date.now() > end) return dismissed;
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    const tipShown = async (id) => {
      const tip = await wait(() => document.querySelector(`[data-onboarding-tip=${id}]`));
      const r = tip.getBoundingClientRect();
      return {text: tip.innerText, tips: document.querySelectorAll('[data-onboarding-tip]').length, raw: rawKeys(document.body),
              inside: r.left >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight,
              dismissed: (await stored(id)).sort()};
    };
  )";
  // Activation is repeated on each poll because the window may not be there yet when the first
  // attempt runs. The page's own `hasFocus` decides, not the exit code of xdotool, which is
  // ignored here.
  const auto focus_main = [&] {
    return app->wait_for([&] {
      xdotool({"search", "--onlyvisible", "--name", "^Tessmark$", "windowactivate", "--sync"});
      return page("return document.hasFocus();") == true;
    }, 60s);
  };
  // Each round in a window just started and given the focus, the record in its list.
  const auto round = [&](const std::string& id, const std::string& action, const std::string& shot_name) {
    // Each round needs its own start, since one start of the window brings at most one tip. The
    // dismissed tips are kept across it, which is what makes the expected lists below grow.
    restart(kWithOpenbox);
    EXPECT_TRUE(focus_main());
    // The pieces form one script: wait for the row, perform the action, then wait for the named
    // tip. `tipShown` returns its text, the number of tips on the page, raw keys, whether it fits
    // in the window and the sorted list of dismissed tips.
    const Json shown = page(tip_helpers + "await wait(row);" + action + "return await tipShown('" + id + "');");
    // The picture is taken while the tip is still open, right after the script has found it.
    EXPECT_TRUE(app->snapshot("main", home / (shot_name + ".png")).contains("ok"));
    std::filesystem::copy_file(home / (shot_name + ".png"), "/tmp/onboarding_" + shot_name + ".png", std::filesystem::copy_options::overwrite_existing);
    // A script that failed may not yield an object, and reading fields from it would not work.
    // ASSERT cannot be used in a lambda that returns a value, so the fields are merely guarded
    // here and each caller asserts `is_object` itself.
    if (shown.is_object()) {
      // Counts the tips on the whole page, so a second tip opened beside the expected one fails
      // the round.
      EXPECT_EQ(shown["tips"], 1);
      EXPECT_EQ(shown["raw"], Json::array());
      EXPECT_EQ(shown["inside"], true);
    }
    return shown;
  };

  // Three copies of the recognized text: the copy tip, which leads to the screenshot settings.
  Json copy = round("copy", "for (let i = 0; i < 3; i++) await fromMenu('复制识别文本');", "copy_tip");
  // Ends the test before fields are read from a failed round; the later rounds also build on this
  // one's dismissed tip.
  ASSERT_TRUE(copy.is_object());
  EXPECT_NE(copy["text"].get<std::string>().find("经常复制识别结果？可以让截图识别后自动复制文字。"), std::string::npos) << copy.dump();
  // The list is cumulative: `copy` after this round, `copy` and `notes` after the second, and
  // `organize` added after the third. `tipShown` sorts it, so the order in which the tips were
  // saved does not matter.
  EXPECT_EQ(copy["dismissed"], Json::array({"copy"}));

  // A note saved on the record.
  Json note = round("notes", R"(
    await fromMenu('添加备注');
    const area = await wait(() => document.querySelector('.note-editor textarea'));
    typeInto(area, 'invoice from March');
    (await wait(() => { const b = document.querySelector('.note-editor .ant-modal-footer .ant-btn-primary'); return b && !b.disabled && b; })).click();
    await wait(() => !document.querySelector('.note-editor textarea')?.offsetParent);)", "notes_tip");
  // As after the copy round, the result has to be an object before its text can be read.
  ASSERT_TRUE(note.is_object());
  EXPECT_NE(note["text"].get<std::string>().find("备注也会参与搜索：在历史、收藏或归档里输入备注中的词，就能找到这条记录。"), std::string::npos) << note.dump();
  // The earlier `copy` entry must still be there, which shows that the new tip was added to the
  // saved list and did not replace it.
  EXPECT_EQ(note["dismissed"], Json::array({"copy", "notes"}));

  // A new tag on the record, while the folder mirror is off.
  Json organize = round("organize", R"(
    await fromMenu('编辑标签');
    const search = await wait(() => document.querySelector('.tag-editor .tag-picker input:not([type=checkbox])'));
    search.focus();
    typeInto(search, 'invoices');
    search.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true}));
    await wait(() => document.querySelector('.tag-editor .tag-picker-option[aria-selected=true]'));
    [...document.querySelectorAll('.tag-editor .tag-editor-footer .ant-btn-primary')].pop().click();
    await wait(() => row().querySelector('.record-tag-chip'));)", "organize_tip");
  // The script ended only once the row showed a tag chip and the tip had appeared, so an object
  // here means that the tag was saved on the record as well.
  ASSERT_TRUE(organize.is_object());
  // Just the name of the feature is searched for, so the rest of the sentence can change without
  // breaking this check.
  EXPECT_NE(organize["text"].get<std::string>().find("文件夹镜像"), std::string::npos) << organize.dump();
  EXPECT_EQ(organize["dismissed"], Json::array({"copy", "notes", "organize"}));

  // Once shown, a tip does not come back: a fourth copy in a new window brings none.
  restart(kWithOpenbox);
  // The focus is established as in the rounds above, so that a missing tip cannot be put down to
  // an inactive window.
  EXPECT_TRUE(focus_main());
  // An absence has no event to wait for, so the script gives a tip 1.5 seconds to appear and then
  // counts. The row and its menu are still awaited first, which makes sure that the copy was
  // really made.
  EXPECT_EQ(page(tip_helpers + R"(await wait(row); await fromMenu('复制识别文本');
    await new Promise((r) => setTimeout(r, 1500));
    return document.querySelectorAll('[data-onboarding-tip]').length;)"), 0);
}

// The counterpart to the Ctrl+Alt+J tests: with PrintScreen alone held by another client, the back
// end reports a conflict and not just a failed registration.
TEST_F(SettingsDialog, PrintScreenHeldByAnotherClientShowsItsConflictInTheTitleBar) {
  const std::string grab = testing::build_dir() + "/tests/shortcuts/x_grab_key";
  // The helper gets the X key name `Print` and no modifiers, while the setting calls the same key
  // `PrintScreen`. The grab has to be in place before the application tries to register its
  // shortcut.
  start(R"({"language": "en_US", "screenshot_shortcut_enabled": true, "screenshot_shortcut": "PrintScreen"})",
        " && (sleep 100000 | " + grab + " Print > '" + home / "grab" + "' &) && sleep 1");
  ASSERT_NE(slurp(home / "grab").find("grabbed"), std::string::npos);
  const auto status = [&] { return page("return await __TESSMARK_IPC__.invoke('get_screenshot_shortcut_registration_status');"); };
  ASSERT_TRUE(app->wait_for([&] { return status()["repairing"] == false; }, 120s)) << status();
  // One reading for both fields, taken after the repair has ended.
  const Json settled = status();
  EXPECT_EQ(settled["registered"], false) << settled;
  // For Ctrl+Alt+J the same field is false although that key is held too, so the two tests
  // together fix where the line runs.
  EXPECT_EQ(settled["conflict"], true) << settled;
  // The status attribute is polled first; once it reads `conflict`, the label checked after it can
  // be read directly.
  EXPECT_TRUE(app->wait_for([&] {
    return page("return document.querySelector('.topbar [data-screenshot-status]')?.dataset.screenshotStatus ?? '';") == "conflict";
  }, 30s)) << page("return document.querySelector('.topbar').outerHTML;");
  // The title bar shows the key as `PrtSc`, a display name that differs from the stored
  // `PrintScreen`.
  EXPECT_EQ(page("return document.querySelector('.topbar [data-screenshot-status]').getAttribute('aria-label');"),
            "PrtSc is held by another program; free it there or choose another screenshot shortcut");
}

// Ctrl+Alt+P is the application's own grabbed file-reference key: while it is held the window
// loses the keyboard (a blur for the page), and the recording must still see the press.
TEST_F(SettingsDialog, RecordingAnotherFunctionsShortcutIsRefusedBesideTheRecorder) {
  // Only the file-reference shortcut is seeded. The text-paste shortcut keeps its default, which
  // the test reads instead of assuming.
  start(R"({"language": "zh_CN", "path_ref_shortcut_enabled": true, "path_ref_shortcut": "Ctrl+Alt+P"})");
  page("await openTab('shortcuts'); return true;");
  // Recording on the text-paste row the file-reference shortcut (Ctrl+Alt+P): refused as taken
  // by another function, the stored value stays.
  const Json before = stored("text_paste_shortcut");
  // The captured events are gathered for the failure message alone: if the expected alert is
  // missing, they show whether the press reached the recorder at all. As in the other recording
  // test, the script waits for the `recording` class before a key is sent.
  page(R"(window.__captured = []; await __TESSMARK_IPC__.listen('shortcut-recording-captured', (e) => window.__captured.push(e.payload));
    document.querySelector('[data-shortcut-recorder="text_paste"] button').click();
    await wait(() => document.querySelector('[data-shortcut-recorder="text_paste"].recording')); return true;)");
  // This key is grabbed by the application itself, so the press does not reach the page in the
  // ordinary way while the grab is active.
  ASSERT_EQ(xdotool({"key", "ctrl+alt+p"}), 0);
  EXPECT_TRUE(app->wait_for([&] { return page("return document.querySelector('[data-shortcut-recorder=\"text_paste\"] [role=alert]')?.textContent ?? '';") == "该快捷键已被其他功能占用，请更换"; }, 30s))
      << page("return {captured: window.__captured, rec: document.querySelector('[data-shortcut-recorder=\"text_paste\"]').outerHTML};");
  // A refusal must also end the recording. A recorder left open would take the next keys that are
  // pressed.
  EXPECT_TRUE(app->wait_for([&] { return page("return !document.querySelector('[data-shortcut-recorder=\"text_paste\"].recording');") == true; }, 10s));
  // Compared with the value read before the recording, so the check holds whatever the default is.
  EXPECT_EQ(stored("text_paste_shortcut"), before);
}

// Walks through several parts of the settings in Chinese and then looks at the guidance,
// collection and creator pieces again in English. The steps build on one another: the tips
// prepared at the start are counted and reset, and the swapped shortcuts are swapped back.
TEST_F(SettingsDialog, GuidanceAppRulesOutputSwapAndCreatorPageInBothLanguages) {
  // The starting values matter to later steps: `image` on Ctrl+Alt+1 and `image_path` on
  // Ctrl+Alt+2 are the pair that gets swapped, collection is off so that its recording source is
  // locked, and the floating window starts on so that one click turns it off.
  start(R"({"language": "zh_CN", "ocr_engine": "local", "clipboard_collection_enabled": false,
    "screenshot_merge_shortcut_enabled": true, "screenshot_merge_shortcut": "Ctrl+Alt+M", "recording_hud_enabled": true,
    "local_screenshot_output_shortcuts": {"none": "Ctrl+Alt+5", "image": "Ctrl+Alt+1", "image_path": "Ctrl+Alt+2", "ocr_plaintext": "Ctrl+Alt+3"}})");
  // The guide state as the back end holds it.
  const auto onboarding = [&] { return page("return (await __TESSMARK_IPC__.invoke('get_onboarding')).preferences;"); };
  // The guide must already count as finished here, because it is opened by hand further down and
  // must still be finished after it is skipped.
  ASSERT_EQ(onboarding()["completed"], true);
  // The preferences are spread into the new object so that fields not named here keep their
  // values. The revision sent is the one just read, tying the save to the state it was based on.
  // Two tips are marked as dismissed, which gives the count of 2 out of 4 shown below.
  page(R"(const s = await __TESSMARK_IPC__.invoke('get_onboarding');
    await __TESSMARK_IPC__.invoke('save_onboarding', {preferences: {...s.preferences, tipsEnabled: true, dismissedTips: ['copy', 'organize']}, revision: s.revision});
    return true;)");

  // Guidance: the tip history counts the dismissed tips; reset clears them; the switch saves.
  EXPECT_EQ(page(R"(await openTab('general');
    const row = await wait(() => document.querySelector('[data-setting="onboarding_tips_history"]'));
    return row.querySelector('.settings-row-title').textContent;)"), "已出现 2 类，共 4 类");
  // The confirmation text is awaited so that the state read next is the one after the reset.
  page(R"(document.querySelector('[data-onboarding-reset]').click();
    await wait(() => document.body.innerText.includes('已重置，用到相关功能时会再次提示')); return true;)");
  // Read again from the back end, because an earlier copy would still hold the two tips.
  Json prefs = onboarding();
  EXPECT_EQ(prefs["dismissedTips"], Json::array());
  EXPECT_EQ(prefs["copyCount"], 0);
  // With nothing dismissed there is no history to show, so the row itself has to be gone, not
  // merely show zero.
  EXPECT_EQ(page("return !!document.querySelector('[data-setting=\"onboarding_tips_history\"]');"), false);
  page("switchOf('onboarding_tips').click(); return true;");
  // The switch started on, as `tipsEnabled` was saved as true above, so one click has to store
  // false.
  EXPECT_TRUE(app->wait_for([&] { return onboarding()["tipsEnabled"] == false; }, 20s));
  // The guide opens from the section over the dialog.
  page(R"(document.querySelector('[data-onboarding-open]').click();
    const skip = await wait(() => { const b = document.querySelector('.onboarding-dialog [data-onboarding="skip"]'); return b && !b.disabled && b; });
    skip.click();
    await wait(() => !document.querySelector('.onboarding-dialog') || document.querySelector('.onboarding-dialog').offsetParent === null); return true;)");
  // Opening the finished guide again and skipping it must not set it back to unfinished.
  EXPECT_EQ(onboarding()["completed"], true);

  // Output shortcuts: dragging the image row's handle onto the image-path row swaps the two.
  EXPECT_EQ(page(R"(await openTab('output_shortcuts');
    const handle = await wait(() => document.querySelector('[data-output-handle="image"]'));
    const target = document.querySelector('[data-output-mode="image_path"]');
    const data = new DataTransfer();
    handle.dispatchEvent(new DragEvent('dragstart', {bubbles: true, dataTransfer: data}));
    target.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: data}));
    target.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: data}));
    await wait(() => document.body.innerText.includes('已交换「图片」和「图片路径」的快捷键'));
    return true;)"), true);
  // No polling is needed, because the script has already waited for the message that reports the
  // swap.
  Json outputs = stored("local_screenshot_output_shortcuts");
  // Traced: `image` had Ctrl+Alt+1 and `image_path` Ctrl+Alt+2. After the drop each has the
  // other's, so no shortcut is lost and none is given twice.
  EXPECT_EQ(outputs["image"], "Ctrl+Alt+2") << outputs;
  EXPECT_EQ(outputs["image_path"], "Ctrl+Alt+1") << outputs;
  // Alt+Up on a handle swaps it with the row above: back as it was.
  page(R"(document.querySelector('[data-output-handle="image_path"]').dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp', altKey: true, bubbles: true}));
    return true;)");
  // The key press has no awaited message, so the stored value is polled. The `image_path` row
  // swaps with the `image` row above it, which brings `image` back from Ctrl+Alt+2 to Ctrl+Alt+1.
  EXPECT_TRUE(app->wait_for([&] { return stored("local_screenshot_output_shortcuts")["image"] == "Ctrl+Alt+1"; }, 20s));

  // Screenshots: the recording panel saves a source and the floating window's option; the
  // clipboard source stays off and locked while collection is off.
  EXPECT_EQ(page(R"(await openTab('screenshot');
    const panel = await wait(() => document.querySelector('[data-recording-panel]'));
    const clip = panel.querySelector('[data-recording-source="clipboard"]');
    const out = {phase: panel.dataset.recordingPanel, status: panel.querySelector('.recording-panel-status').textContent,
      clipboard: clip.getAttribute('aria-checked') + ' ' + clip.disabled};
    panel.querySelector('[data-recording-source="paste"]').click();
    return out.phase + '|' + out.status + '|' + out.clipboard;)"), "idle|尚未开始记录|false true");
  // The click on the paste source was the last step of the script above and was not waited for
  // there, hence the polling.
  EXPECT_TRUE(app->wait_for([&] { return stored("recording_sources")["paste"] == true; }, 20s)) << stored("recording_sources");
  // Switching one source on must leave the others as they are, so the screenshot source is checked
  // after the paste source has been saved.
  EXPECT_EQ(stored("recording_sources")["screenshot"], true);
  // Waits for an enabled control and not just for its presence: a click on a disabled button does
  // nothing, and the wait after it would time out.
  page(R"(const hud = await wait(() => { const e = document.querySelector('[data-recording-hud="enabled"]'); return e && !e.disabled && e; });
    hud.click(); return true;)");
  EXPECT_TRUE(app->wait_for([&] { return stored("recording_hud_enabled") == false; }, 20s));
  // The option depends on the floating window, which was just switched off, so it must now be
  // locked.
  EXPECT_EQ(page("return (await wait(() => document.querySelector('[data-recording-hud=\"hide_on_capture\"]'))).disabled;"), true);

  // The creator page: with the maker's addresses left unconfigured (the default) it shows no
  // link card, no channel and no QR code, only its greeting and the support card.
  Json page_zh = page(R"(await openTab('about');
    const panel = await wait(() => document.querySelector('[data-settings-panel=creator]'));
    return {links: panel.querySelectorAll('[data-creator-link]').length, channel: !!panel.querySelector('[data-creator-channel]'),
      qr: panel.querySelectorAll('svg.settings-qr').length, support: !!panel.querySelector('[data-support=paid]'), raw: rawKeys()};)");
  // The counts and flags come from one script, and each failure message carries the whole object,
  // so a single failing check shows the state of the panel.
  EXPECT_EQ(page_zh["links"], 0) << page_zh;
  EXPECT_EQ(page_zh["channel"], false) << page_zh;
  EXPECT_EQ(page_zh["qr"], 0) << page_zh;
  // The one positive check among the absences: without it, a panel that stayed blank would pass
  // the others.
  EXPECT_EQ(page_zh["support"], true) << page_zh;
  EXPECT_EQ(page_zh["raw"], Json::array()) << page_zh;

  // Content collection: the App rules button opens the tag manager's drawer.
  page(R"(await openTab('paste');
    const button = await wait(() => document.querySelector('[data-source-apps-manage]'));
    if (button.textContent !== '应用规则' || button.getAttribute('aria-label') !== '管理应用规则') throw new Error(button.outerHTML);
    button.click();
    await wait(() => document.querySelector('.drawer-tags')?.closest('.ant-drawer-open'));
    return true;)");

  // The input pane's collection line: off, with a way to the collection settings.
  EXPECT_EQ(page(R"(document.querySelector('.drawer-tags .ant-drawer-close')?.click();
    const line = await wait(() => document.querySelector('.left-pane [data-collection-line]'));
    return line.dataset.collectionLine + ' ' + line.querySelector('.collection-status-label').textContent;)"), "off 已关闭");
  // Waiting for the collection card inside the `paste` content shows that the link leads to the
  // right tab, not just that the settings opened.
  page(R"(document.querySelector('.left-pane [data-collection-line] .ant-btn-link').click();
    await wait(() => document.querySelector('.settings-content[data-settings-content="paste"] .settings-collection-card'));
    return true;)");

  // English: the same pieces, in English, no raw keys.
  page("await openTab('general'); await chooseOption('language', 'English'); return true;");
  // The English texts are compared without further polling, so the page must have changed over
  // first.
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "en-US"; }, 20s));
  // Raw keys are read once in each of the three tabs, after `openTab` has waited for its text. The
  // collection line belongs to the input pane and not to the dialog, so it is looked up under
  // `.left-pane`.
  const Json en = page(R"(await openTab('general');
    const guide = await wait(() => document.querySelector('.settings-guidance'));
    const out = {guide: guide.querySelector('h3').textContent, raw: rawKeys()};
    await openTab('paste'); out.rules = document.querySelector('[data-source-apps-manage]').textContent; out.rawPaste = rawKeys();
    await openTab('about'); out.rawAbout = rawKeys();
    out.line = (await wait(() => document.querySelector('.left-pane [data-collection-line] .collection-status-label'))).textContent;
    return out;)");
  EXPECT_EQ(en["guide"], "Guidance");
  EXPECT_EQ(en["raw"], Json::array());
  EXPECT_EQ(en["rules"], "App rules");
  EXPECT_EQ(en["rawPaste"], Json::array());
  EXPECT_EQ(en["rawAbout"], Json::array());
  EXPECT_EQ(en["line"], "Off");
}

// One template goes through its whole life: refused without a name, created, offered in the
// control bar, edited and deleted. After the creation, the edit and the deletion the stored list
// is compared too.
TEST_F(SettingsDialog, ThePromptTemplateManagerCreatesEditsAndDeletesATemplate) {
  // English is needed because the manager's button and the messages are found by their text.
  start(R"({"language": "en_US", "ocr_engine": "ollama", "ocr_enabled": true})");
  // The first attempt uses a name made of three spaces, which must be refused like an empty one.
  // The second saves ` Invoices ` with a space at either end. The prompt is typed once and has to
  // survive the refused save, since it is not entered again.
  page(R"(await openTab('ocr');
    const manage = await wait(() => [...document.querySelectorAll('.settings-content button')].find((b) => b.textContent === 'Prompt Template Manager'));
    manage.click();
    await wait(() => document.querySelector('.prompt-template-drawer [data-prompt-new]'));
    document.querySelector('.prompt-template-drawer [data-prompt-new]').click();
    const name = await wait(() => document.querySelector('.prompt-template-drawer [data-prompt-name]'));
    const set = (el, value) => {
      const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', {bubbles: true}));
    };
    set(name, '   ');
    set(document.querySelector('.prompt-template-drawer [data-prompt-text]'), 'List every invoice number.');
    document.querySelector('.prompt-template-drawer [data-prompt-save]').click();
    await wait(() => document.body.innerText.includes('Template name is required'));
    set(name, ' Invoices ');
    document.querySelector('.prompt-template-drawer [data-prompt-save]').click();
    await wait(() => document.querySelector('.prompt-template-drawer [data-template-id]'));
    return true;)");
  // Read directly, as the script ended only once the manager listed the new template.
  Json templates = stored("custom_prompt_templates");
  // Also shows that the refused attempt stored nothing: one saved template, not two.
  ASSERT_EQ(templates.size(), 1u) << templates;
  // The spaces around the typed name have been trimmed.
  EXPECT_EQ(templates[0]["name"], "Invoices");
  EXPECT_EQ(templates[0]["prompt"], "List every invoice number.");
  // Kept for the comparison after the edit.
  const std::string id = templates[0]["id"];
  // `rfind` with position 0 can match only at the very start, so a result of 0 means that the id
  // begins with `tpl-`.
  EXPECT_EQ(id.rfind("tpl-", 0), 0u);

  // The control bar's template select lists it.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('.prompt-template-drawer .ant-drawer-close'))).click();
    document.querySelector('.ant-modal-wrap .ant-modal-close')?.click();
    const select = await wait(() => document.querySelector('.prompt-template-select .ant-select'));
    select.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    await wait(() => [...document.querySelectorAll('.ant-select-item-option')].some((o) => o.textContent === 'Invoices'));
    return true;)"), true);

  // Edit keeps the id; delete asks first.
  page(R"(await openTab('ocr');
    [...document.querySelectorAll('.settings-content button')].find((b) => b.textContent === 'Prompt Template Manager').click();
    (await wait(() => document.querySelector('.prompt-template-drawer [data-prompt-edit]'))).click();
    const text = await wait(() => document.querySelector('.prompt-template-drawer [data-prompt-text]'));
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(text, 'List every invoice number and date.');
    text.dispatchEvent(new Event('input', {bubbles: true}));
    document.querySelector('.prompt-template-drawer [data-prompt-save]').click();
    await wait(() => !document.querySelector('.prompt-template-drawer [data-prompt-editor]'));
    return true;)");
  // The edit script waited for the editor to close, so the saved text can be read at once.
  templates = stored("custom_prompt_templates");
  // Still one entry: the edit must change the template in place, not add a second one.
  ASSERT_EQ(templates.size(), 1u);
  // A new id would mean that the template was replaced, and anything that refers to it by id would
  // lose it.
  EXPECT_EQ(templates[0]["id"], id);
  EXPECT_EQ(templates[0]["prompt"], "List every invoice number and date.");
  // The confirmation may be rendered under either of two class names, and a hidden one may remain
  // in the page, so the script takes the first visible primary button. The text for the empty list
  // is the sign that the deletion has finished.
  page(R"(document.querySelector('.prompt-template-drawer [data-prompt-delete]').click();
    const ok = await wait(() => [...document.querySelectorAll('.ant-popconfirm .ant-btn-primary, .ant-popover .ant-btn-primary')].find((b) => b.offsetParent !== null));
    ok.click();
    await wait(() => document.body.innerText.includes('No custom templates yet'));
    return true;)");
  // The last deletion leaves an empty list in the settings.
  EXPECT_EQ(stored("custom_prompt_templates"), Json::array());
}



// Exports two journals through the native save dialog, which lies outside the page: a script
// clicks the export button and `save_as` then answers the window by its title. The written files
// are compared with what was recorded.
TEST_F(SettingsDialog, JournalExportsWriteThroughTheSaveDialog) {
  // With the capture journal on, registering the screenshot shortcut at start-up is logged.
  start(R"({"language": "en_US", "capture_diagnostics_enabled": true, "screenshot_shortcut_enabled": true,
    "screenshot_shortcut": "Ctrl+Alt+K"})");
  // The folder is created by the test, so that the save dialog can be given a path that exists.
  const std::filesystem::path out = home / "exports";
  std::filesystem::create_directories(out);
  // One known event is recorded first, so the error journal has a predictable content. The script
  // returns right after the export click, because the dialog it opens has to be answered from the
  // C++ side; waiting in the script for the result would hold up that answer.
  page(R"(await __TESSMARK_IPC__.invoke('record_app_diagnostic', {event: {operation: 'pdf_open', errorKind: 'http', httpStatus: 404}});
    await openTab('maintenance');
    // The sub-tab switcher inside the dialog reaches the journals.
    [...document.querySelectorAll('.settings-maintenance .ant-segmented-item')].find((e) => e.textContent === 'Diagnostics').click();
    await wait(() => document.querySelector('[data-diagnostics-export="app"]'));
    document.querySelector('[data-diagnostics-export="app"]').click();
    return true;)");
  save_as("Export", out / "errors.jsonl");
  // The file's existence is polled, since the application writes it after the dialog has closed.
  ASSERT_TRUE(app->wait_for([&] { return std::filesystem::exists(out / "errors.jsonl"); }, 30s)) << app->log();
  EXPECT_TRUE(app->wait_for([&] { return page("return document.body.innerText.includes('Application error log exported');") == true; }, 20s));
  // Read after the success message, not merely after the file has appeared, as a file can exist
  // before its content is complete.
  const std::string errors = slurp(out / "errors.jsonl");
  EXPECT_NE(errors.find("\"pdf_open\""), std::string::npos) << errors;
  // Each event takes one line, so a single newline means that the one recorded event was exported
  // and nothing else.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

  // The capture journal: the whole snapshot the panel shows goes to the chosen file.
  const Json overview = page(R"(const button = await wait(() => document.querySelector('[data-diagnostics-export="capture"]'));
    button.click();
    return await __TESSMARK_IPC__.invoke('get_capture_diagnostics_overview');)");
  // An empty journal would make the export checks below pass without showing anything, so at least
  // one event is required.
  ASSERT_GT(overview["eventCount"].get<int>(), 0) << overview;
  // The button was clicked in the script above, and its dialog is answered only now, after the
  // overview has been returned.
  save_as("Export all", out / "captures.jsonl");
  ASSERT_TRUE(app->wait_for([&] { return page("return document.body.innerText.includes('Exported ');") == true; }, 30s))
      << page("return dialog().innerText;");
  // The message that begins with `Exported ` has already been seen, so the file can be read as
  // finished.
  const std::string captures = slurp(out / "captures.jsonl");
  const auto lines = std::count(captures.begin(), captures.end(), '\n');
  // A lower bound, not an equality: the overview is a separate request from the export, so the two
  // counts need not be taken at the same moment.
  EXPECT_GE(lines, overview["eventCount"].get<int>()) << captures;
  // The message is built from the lines really written: one line gives `Exported 1 event (`, five
  // give `Exported 5 events (`. The open bracket ends the match right after the noun, so the
  // singular cannot match the plural form.
  const std::string exported = "Exported " + std::to_string(lines) + (lines == 1 ? " event" : " events") + " (";
  EXPECT_TRUE(page("return document.body.innerText.includes('" + exported + "');") == true)
      << page("return document.body.innerText;");
}

// The support reminder: the first run starts its clock; 48 hours later it opens by itself, and
// only its own dismissals move it on. The times are set in the settings file, not waited for.
TEST_F(SettingsDialog, TheSupportReminderOpensWhenDueAndCountsOnlyItsOwnDismissals) {
  using namespace std::chrono;
  // Milliseconds since the epoch by the system clock, the unit in which the reminder's times are
  // stored and compared below.
  const auto now_ms = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  // The value is widened before it is multiplied, as milliseconds outgrow a 32-bit integer after
  // about 596 hours. As an example, 49 hours are 176,400,000 ms.
  const auto hours = [](int h) { return static_cast<std::int64_t>(h) * 3600 * 1000; };
  const std::filesystem::path file = home / ".pix_hub/settings.json";
  // Stops the application, changes its settings file as a later day would find it, starts again.
  const auto restart_with = [&](const Json& patch) {
    // The application must be stopped before the file is edited; a running one could write its own
    // settings over the change.
    app.reset();
    Json stored_file = Json::parse(slurp(file));
    // `update` replaces just the keys named in the patch, so the other settings written by the
    // application stay as they were.
    stored_file.update(patch);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the restart reads it.
    std::ofstream(file) << stored_file.dump(2);
    restart();
  };
  std::filesystem::create_directories(home / ".pix_hub");
  // The guide counts as finished and its tips are off, so neither should open over the reminder
  // that this test waits for.
  std::ofstream(home / ".pix_hub/onboarding.json") << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
  // Taken before the start, so the activation time written by the first run cannot be smaller. A
  // value left over from elsewhere would be.
  const auto before_start = now_ms();
  start(R"({"language": "zh_CN"})");
  ASSERT_TRUE(app->wait_for([&] { return stored("payment_activation_time").get<std::int64_t>() >= before_start; }, 30s));

  // `shown` returns the dialog only while it is visible: a closed one may stay in the page with no
  // `offsetParent`. `buttons` skips those without text, so an icon button does not enter the
  // compared lists.
  const char* kShown = R"(
    const shown = () => { const d = document.querySelector('.dialog-support .support-dialog'); return d && d.offsetParent !== null ? d : null; };
    const buttons = () => [...shown().querySelectorAll('button')].map((b) => b.textContent.trim()).filter((x) => x);
  )";
  // Waits up to 60 seconds without clicking anything, since the point is that the reminder opens
  // by itself.
  const auto shown_state = [&] {
    return page(std::string(kShown) + R"(const d = await wait(shown, 60000);
      return {automatic: d.dataset.supportAutomatic, title: d.querySelector('h3').textContent,
        days: d.querySelector('.support-days').textContent, buttons: buttons()};)");
  };
  // A script whose wait fails does not return true, so the caller's ASSERT stops the test before
  // the stored values are read.
  const auto closed = [&] { return page(std::string(kShown) + "await wait(() => !shown()); return true;") == true; };

  // Due 48 hours after the first run: it opens without being asked.
  restart_with({{"payment_activation_time", now_ms() - hours(49)}});
  // The activation time now lies 49 hours back, one hour past the limit of 48.
  Json state = shown_state();
  EXPECT_EQ(state["automatic"], "true") << state;
  EXPECT_EQ(state["title"], "给下一版加个油");
  // 49 hours are two full days and one hour, and the dialog shows 3: a day that has begun counts.
  EXPECT_EQ(state["days"], "已使用 3 天");
  EXPECT_EQ(state["buttons"], Json({"我已赞赏", "先继续用", "不再提醒"})) << state;
  // Taken while the dialog is already open and before the click. The stored time compared with it
  // below must therefore come from the dismissal, not from the opening.
  const auto dismissed_at = now_ms();
  page(std::string(kShown) + "shown().querySelector('[data-support-later]').click(); return true;");
  ASSERT_TRUE(closed());
  // The count is polled because the dialog may close before the save has gone through.
  ASSERT_TRUE(app->wait_for([&] { return stored("payment_dismiss_count") == 1; }, 20s));
  // Kept so that the manual openings that follow can be shown to leave it unchanged.
  const Json last_shown = stored("payment_last_shown");
  EXPECT_GE(last_shown.get<std::int64_t>(), dismissed_at);

  // Opened by hand (the title bar's button) it is not the reminder: no "不再提醒", and keeping on
  // using it changes nothing of the schedule.
  state = page(std::string(kShown) + R"(document.querySelector('.topbar [data-topbar-action=support]').click();
    const d = await wait(shown); return {automatic: d.dataset.supportAutomatic, buttons: buttons()};)");
  // The same dialog carries a flag that tells the two ways of opening apart; the missing mute
  // button in the next check follows from it.
  EXPECT_EQ(state["automatic"], "false") << state;
  EXPECT_EQ(state["buttons"], Json({"我已赞赏", "先继续用"})) << state;
  page(std::string(kShown) + "shown().querySelector('[data-support-later]').click(); return true;");
  ASSERT_TRUE(closed());
  // Alt+7 is a manual opening too.
  page(std::string(kShown) + R"(window.dispatchEvent(new KeyboardEvent('keydown', {altKey: true, code: 'Digit7', key: '7', bubbles: true}));
    await wait(shown); shown().querySelector('[data-support-later]').click(); await wait(() => !shown()); return true;)");
  // Still 1 after two manual openings that were both closed with the same button as the reminder,
  // so the button alone does not decide what is counted.
  EXPECT_EQ(stored("payment_dismiss_count"), 1);
  // The time must be unchanged as well, or each manual opening would push the next reminder
  // further away.
  EXPECT_EQ(stored("payment_last_shown"), last_shown);

  // One dismissal: due again 24 hours after it was shown. "不再提醒" mutes it.
  restart_with({{"payment_last_shown", now_ms() - hours(25)}});
  // With one dismissal the interval is 24 hours, and the last showing now lies 25 hours back, so
  // the reminder is due again.
  state = shown_state();
  EXPECT_EQ(state["automatic"], "true") << state;
  page(std::string(kShown) + "shown().querySelector('[data-support-mute]').click(); return true;");
  ASSERT_TRUE(closed());
  ASSERT_TRUE(app->wait_for([&] { return stored("payment_muted") == true; }, 20s));
  // Muting is stored as a flag of its own and does not count as another dismissal.
  EXPECT_EQ(stored("payment_dismiss_count"), 1);

  // A tip recorded by hand goes into the journal and confirms.
  const auto recorded_from = now_ms();
  // The question is read before the click on yes, as its group may be gone afterwards. Two waits
  // follow, for the confirmation and for the changed title, so that the buttons and the journal's
  // heading are read from the dialog's new state.
  const Json journal = page(std::string(kShown) + R"(document.querySelector('.topbar [data-topbar-action=support]').click();
    await wait(shown);
    shown().querySelector('[data-support-confirm]').click();
    const group = await wait(() => shown().querySelector('.support-record'));
    const question = group.querySelector('strong').textContent;
    group.querySelector('[data-support-record-yes]').click();
    await wait(() => document.body.innerText.includes('小本本记好了，谢谢你的心意'));
    await wait(() => shown().querySelector('h3').textContent === '谢谢你的心意');
    return {question, buttons: buttons(), journal: shown().querySelector('.ant-collapse-header').textContent};)");
  EXPECT_EQ(journal["question"], "这份心意，记上一笔？");
  EXPECT_EQ(journal["journal"], "炼气已记录 1 次") << journal;
  // Only the first button is compared; its label now speaks of supporting again.
  EXPECT_EQ(journal["buttons"][0], "我又赞赏了") << journal;
  const Json history = stored("payment_support_history");
  // One click makes one entry. The history is an empty start in this test, so any second entry
  // would come from the same confirmation.
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_GE(history[0].get<std::int64_t>(), recorded_from);
  // The confirmation time and the history entry must be the same timestamp, not two readings of
  // the clock a moment apart.
  EXPECT_EQ(stored("payment_confirmed_at"), history[0]);
}

// The capture-sessions panel over real captures: one cancelled in the frozen-capture window, one
// confirmed. The list, its filters and search, a session's timeline, the export of one session,
// the shared retention and clearing.
TEST_F(SettingsDialog, CaptureSessionsPanelShowsRealCapturesAndExportsOneSession) {
  // Freezing is on because the captures are answered in the frozen-capture window, and recognition
  // is off so that a capture can finish without it.
  start(R"({"language": "en_US", "capture_diagnostics_enabled": true, "freeze_on_screenshot": true, "ocr_enabled": false,
    "screenshot_copy_mode": "image"})");
  // Waits for the frozen-capture window's page, then answers it with the given keys and drags.
  const auto capture = [&](const std::vector<std::vector<std::string>>& inputs) {
    // ASSERT is allowed here because the lambda returns nothing, but a failure leaves just the
    // lambda, not the test. The test notices a failed capture by the session count it waits for
    // next.
    ASSERT_EQ(page("await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;"), true);
    std::string label;
    // The label begins with a fixed prefix and the rest is not known in advance, so the windows
    // are searched. Being visible is not enough: the page must also report itself ready, or the
    // first keys could be lost.
    ASSERT_TRUE(app->wait_for([&] {
      for (const auto& w : app->windows()) {
        const std::string name = w["label"];
        if (name.starts_with("frozen-capture-") && w["visible"] == true &&
            app->eval(name, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true) {
          label = name;
          return true;
        }
      }
      return false;
    }, 60s)) << app->log();
    // The window may take its keyboard a moment after it is ready: answer again until it closes.
    ASSERT_TRUE(app->wait_for([&] {
      // The inner wait gives one round of inputs 10 seconds to close the window; if it stays open,
      // the outer wait sends the whole round again, for up to 120 seconds in all.
      for (const auto& input : inputs) xdotool(input);
      return app->wait_for([&] { return app->window(label).is_null(); }, 10s);
    }, 120s)) << app->log();
  };
  // The list request names the snapshot id from the overview read just before, so both speak of
  // the same state. The filter keeps captures that have reached an end and leaves out the
  // lifecycle entries, which are not captures.
  const auto sessions = [&] {
    return page(R"(const o = await __TESSMARK_IPC__.invoke('get_capture_diagnostics_overview');
      const list = await __TESSMARK_IPC__.invoke('list_capture_diagnostic_sessions',
        {request: {snapshotId: o.snapshotId, offset: 0, limit: 50, filter: 'all', runScope: 'current', captureId: null}});
      return list.items.filter((s) => !s.isLifecycle && s.terminalCount > 0);)");
  };
  // The pointer is moved before Escape is sent; this capture is the cancelled one of the pair.
  capture({{"mousemove", "300", "300"}, {"key", "Escape"}});
  // The cancel is written after its window closes: a second capture asked before that would
  // supersede it.
  ASSERT_TRUE(app->wait_for([&] { return sessions().size() == 1; }, 60s)) << app->log();
  // A drag from (200, 200) to (420, 330) selects an area of 220 by 130, with a stop at (300, 260)
  // so that the pointer is seen moving while the button is down. Return then confirms it.
  capture({{"mousemove", "200", "200", "mousedown", "1", "mousemove", "300", "260", "mousemove", "420", "330", "mouseup", "1"}, {"key", "Return"}});
  // Declared outside the wait so that the last reading is at hand both for the failure message and
  // for the checks that follow.
  Json real;
  ASSERT_TRUE(app->wait_for([&] {
    real = sessions();
    return real.size() == 2;
  }, 60s)) << real << app->log();
  // Keyed by status, so two sessions with the same status would fall into one entry. The two
  // `contains` checks catch that, since one of the expected statuses would then be missing.
  std::map<std::string, Json> by_status;
  for (const auto& s : real) by_status[s["status"].get<std::string>()] = s;
  ASSERT_TRUE(by_status.contains("success")) << real;
  ASSERT_TRUE(by_status.contains("cancelled")) << real;
  // The confirmed capture serves as the reference for the search, the timeline and the export
  // below.
  const Json done = by_status["success"];

  // The panel lists both captures with their status tags.
  const Json listed = page(R"(await openTab('maintenance');
    [...document.querySelectorAll('.settings-maintenance .ant-segmented-item')].find((e) => e.textContent === 'Diagnostics').click();
    const panel = await wait(() => document.querySelector('[data-settings-panel="capture-diagnostics"]'));
    const rows = () => [...panel.querySelectorAll('[data-diagnostics-session]')];
    await wait(() => rows().filter((r) => ['success', 'cancelled'].includes(r.dataset.sessionStatus)).length === 2);
    // Unmapped stages show their raw names by design; no message key may show.
    return {statuses: rows().map((r) => r.dataset.sessionStatus).sort(), raw: rawKeys().filter((k) => k.startsWith('diagnostics_')),
      stats: panel.querySelector('[data-diagnostics-stats]').innerText};)");
  // The script kept just the keys that begin with `diagnostics_`, because raw stage names are
  // allowed to appear in this panel.
  EXPECT_EQ(listed["raw"], Json::array()) << listed;
  EXPECT_NE(listed["statuses"].dump().find("\"success\""), std::string::npos) << listed;

  // "Needs attention" keeps the cancelled capture and drops the finished one.
  const Json attention = page(R"(const panel = document.querySelector('[data-settings-panel="capture-diagnostics"]');
    [...panel.querySelectorAll('[data-diagnostics-filter] .ant-segmented-item')].find((e) => e.textContent === 'Needs attention').click();
    await wait(() => ![...panel.querySelectorAll('[data-diagnostics-session]')].some((r) => r.dataset.sessionStatus === 'success'));
    const statuses = [...panel.querySelectorAll('[data-diagnostics-session]')].map((r) => r.dataset.sessionStatus);
    [...panel.querySelectorAll('[data-diagnostics-filter] .ant-segmented-item')].find((e) => e.textContent === 'All').click();
    return statuses;)");
  // The statuses were read after the finished capture had left the list. The script then set the
  // filter back to `All`, which the search below needs to find that capture.
  EXPECT_NE(attention.dump().find("\"cancelled\""), std::string::npos) << attention;

  // The capture-id search finds the one session; its timeline shows its key events, and "All events" more.
  const std::string id = done["captureId"];
  // The id is typed with two spaces on either side, so the search has to trim it. The wait asks
  // for exactly one row with the status `success`. The key events are read before the view is
  // switched to all events, and that second wait uses the session's own event count, inserted into
  // the script from C++.
  const Json timeline = page(R"(const panel = document.querySelector('[data-settings-panel="capture-diagnostics"]');
    const input = panel.querySelector('[data-diagnostics-search] input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '  )" + id + R"(  ');
    input.dispatchEvent(new Event('input', {bubbles: true}));
    [...panel.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Search').click();
    await wait(() => { const r = panel.querySelectorAll('[data-diagnostics-session]'); return r.length === 1 && r[0].dataset.sessionStatus === 'success'; });
    panel.querySelector('[data-session-expand]').click();
    const line = await wait(() => panel.querySelector('[data-diagnostics-timeline] .diagnostics-timeline-events'));
    const key = [...line.querySelectorAll('li')].map((e) => e.dataset.timelineStage);
    [...panel.querySelectorAll('[data-timeline-view] .ant-segmented-item')].find((e) => e.textContent === 'All events').click();
    await wait(() => panel.querySelectorAll('[data-diagnostics-timeline] li').length === )" + std::to_string(done["eventCount"].get<int>()) + R"();
    return {key, all: panel.querySelectorAll('[data-diagnostics-timeline] li').length, raw: rawKeys().filter((k) => k.startsWith('diagnostics_')),
      unmapped: panel.querySelector('[data-diagnostics-timeline]').innerText.includes('Unmapped stage')};)");
  EXPECT_EQ(timeline["raw"], Json::array()) << timeline;
  // The short view must show something, but how many events count as key ones is not fixed here.
  EXPECT_GT(timeline["key"].size(), 0u) << timeline;
  // The timeline in the page and the session list from the back end must agree on the number of
  // events.
  EXPECT_EQ(timeline["all"].get<std::size_t>(), done["eventCount"].get<std::size_t>()) << timeline << done;

  // The session's own export, through the save dialog: exactly its events.
  const std::filesystem::path out = home / "exports";
  std::filesystem::create_directories(out);
  // The search from the previous step is still in effect, so the first session row, whose button
  // is clicked here, is the one that was looked up.
  page("document.querySelector('[data-diagnostics-session] [data-session-export]').click(); return true;");
  save_as("Export this session", out / "one.jsonl");
  // First the file, then the message: the content is read only after both, when the export has
  // reported its end.
  ASSERT_TRUE(app->wait_for([&] { return std::filesystem::exists(out / "one.jsonl"); }, 30s)) << app->log();
  ASSERT_TRUE(app->wait_for([&] { return page("return document.body.innerText.includes('Exported ');") == true; }, 30s));
  const std::string exported = slurp(out / "one.jsonl");
  // One line for each event of the session, so an export of the whole journal would give too many.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), done["eventCount"].get<int>()) << exported;
  EXPECT_NE(exported.find(id), std::string::npos);
  // The other capture's id must not appear, which shows that the export was limited by session and
  // not just by count.
  EXPECT_EQ(exported.find(by_status["cancelled"]["captureId"].get<std::string>()), std::string::npos);

  // Retention: 0 and 366 cannot be saved; 30 is stored.
  const Json retention = page(R"(document.querySelector('[data-diagnostics-retention]').click();
    const field = await wait(() => document.querySelector('[data-diagnostics-retention-form] input'));
    const save = () => document.querySelector('[data-diagnostics-retention-save]');
    const type = async (value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
      field.dispatchEvent(new Event('input', {bubbles: true}));
      await new Promise((r) => setTimeout(r, 100));
      return save().disabled;
    };
    const out = {zero: await type('0'), over: await type('366')};
    out.thirty = await type('30');
    save().click();
    return out;)");
  // The save button's disabled state is the check: the script gave the page 100 ms after each
  // value to update it. 0 and 366 must lock the button and 30 must free it, so the click at the
  // end of the script can save.
  EXPECT_EQ(retention["zero"], true) << retention;
  EXPECT_EQ(retention["over"], true) << retention;
  EXPECT_EQ(retention["thirty"], false) << retention;
  // The click was not waited for in the script, so the stored number is polled.
  EXPECT_TRUE(app->wait_for([&] { return stored("capture_diagnostics_retention_days") == 30; }, 20s));

  // Clearing asks first, then empties the journal of both captures.
  page(R"(document.querySelector('[data-diagnostics-clear="capture"]').click();
    const ok = await wait(() => [...document.querySelectorAll('.ant-modal-confirm .ant-btn-dangerous')].find((b) => b.offsetParent !== null));
    ok.click();
    await wait(() => document.body.innerText.includes('Cleared '));
    return true;)");
  // `sessions` asks for a new overview on each call, so the emptied journal is read and not the
  // earlier snapshot.
  EXPECT_TRUE(app->wait_for([&] { return sessions().empty(); }, 20s)) << sessions();
}

// File references saved while the clipboard refuses the write: the X server drops the
// application's clipboard connection (as when it kills that client), so the paths cannot be put
// on the clipboard. The references stay, and the notice under the title bar offers a retry.
TEST_F(SettingsDialog, SavedFileReferencesWhoseCopyFailsShowTheRetryNotice) {
  // The shortcut is the only way references are made in this test, and collection is off so that
  // the offered clipboard contents are not collected as well.
  start(R"({"language": "zh_CN", "path_ref_shortcut_enabled": true, "path_ref_shortcut": "Ctrl+Alt+P",
    "path_ref_copy_selection": false, "clipboard_collection_enabled": false})");
  const std::string file = home / "reference.txt";
  std::ofstream(file) << "referenced";
  // Offers the file as a file manager would, as `text/uri-list` with its line ended by CR and LF;
  // `printf` turns the escapes into those bytes. xclip stays in the background as the owner of the
  // clipboard, with its output redirected so that the call can return.
  const auto offer_file = [&] {
    testing::run_process({"/bin/sh", "-c", "printf 'file://" + file + "\\r\\n' | xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1"}, "", x_env);
  };
  // Reads through a separate program, so the answer comes from whichever client owns the clipboard
  // at that moment.
  const auto clipboard_text = [&] { return testing::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", x_env).out; };
  // Gathers both kinds of pop-up in one string, so a check can look for a text without depending
  // on which kind shows it.
  const auto shown_texts = [&] {
    return page("return [...document.querySelectorAll('.ant-message-notice, .ant-notification-notice')].map((n) => n.textContent).join('|');")
        .get<std::string>();
  };

  // A first reference copies its path: the application now owns the clipboard.
  // The shortcut is grabbed a moment after the window is ready; the same clipboard pressed again
  // answers the same reference, so pressing until the path arrives records nothing twice.
  const auto press = [&](const std::function<bool()>& until) {
    // Each press gets 10 seconds to have its effect before the next one is sent, for up to 120
    // seconds in all.
    return app->wait_for([&] {
      xdotool({"key", "ctrl+alt+p"});
      return app->wait_for(until, 10s);
    }, 120s);
  };
  // The file has to be on the clipboard before the first press, as that is what the shortcut turns
  // into a reference.
  offer_file();
  ASSERT_TRUE(press([&] { return clipboard_text() == file; })) << clipboard_text() << app->log();
  // The helper prints the id of the window that owns the clipboard. It has to run now, while the
  // application is the owner; after the next `offer_file` it would name xclip.
  const std::string owner = testing::run_process({testing::build_dir() + "/tests/desktop/settings_dialog/x_clipboard_owner"}, "", x_env).out;
  // A lone 0 means that no window owns the clipboard, and there would be nothing to disconnect.
  ASSERT_NE(owner, "0\n");
  // `xkill` makes the X server close the connection of the client that owns this window. The id is
  // cut at the newline so that it can be passed as an argument.
  ASSERT_EQ(testing::run_process({"/usr/bin/xkill", "-id", owner.substr(0, owner.find('\n'))}, "", x_env).exit_code, 0);

  // The next reference is saved, but its path does not reach the clipboard.
  offer_file();
  // The same shortcut now ends in the notice instead of a copied path, so the page is what the
  // presses are repeated for.
  ASSERT_TRUE(press([&] { return page("return !!document.querySelector('.path-uncopied');") == true; })) << app->log();
  // Whitespace is removed from the button texts because Ant Design puts a space between the
  // characters of a two-character Chinese label, which would make `关闭` fail the comparison.
  const Json notice = page(R"(const n = await wait(() => document.querySelector('.path-uncopied'), 30000);
    return {title: n.querySelector('.ant-alert-title, .ant-alert-message').textContent, text: n.querySelector('.ant-alert-description').textContent,
      buttons: [...n.querySelectorAll('button')].map((b) => b.textContent.replace(/\s/g, ''))};)");
  EXPECT_EQ(notice["title"], "文件引用已保存，但路径复制失败") << notice;
  EXPECT_EQ(notice["text"], "记录已保留，可以重试复制，无需重新记录。");
  EXPECT_EQ(notice["buttons"], Json({"重试复制", "关闭"})) << notice;
  // The reference itself is stored.
  const Json references = page("return await __TESSMARK_IPC__.invoke('query_active_path_references', {limit: 40});");
  // The failed copy must not undo the save, so the reference is looked up in the back end and not
  // in the notice.
  EXPECT_NE(references.dump().find("reference.txt"), std::string::npos) << references;

  // A retry that fails again keeps the offer; closing it leaves the record alone.
  page(R"(document.querySelector('.path-uncopied button').click(); return true;)");
  // The first button in the notice is the retry. The connection is still gone, so it fails again
  // and a pop-up has to say so.
  EXPECT_TRUE(app->wait_for([&] { return shown_texts().find("文件引用已保存，但路径复制失败") != std::string::npos; }, 20s)) << shown_texts();
  // Checked after the second failure has been reported, when a notice that closes on any retry
  // would already be gone.
  EXPECT_EQ(page("return !!document.querySelector('.path-uncopied');"), true);
  page(R"([...document.querySelectorAll('.path-uncopied button')].find((b) => b.textContent.replace(/\s/g, '') === '关闭').click();
    await wait(() => !document.querySelector('.path-uncopied')); return true;)");
  // Closing the notice withdraws the offer to copy, not the reference.
  EXPECT_NE(page("return await __TESSMARK_IPC__.invoke('query_active_path_references', {limit: 40});").dump().find("reference.txt"), std::string::npos);
}

}  // namespace
}  // namespace tessmark
