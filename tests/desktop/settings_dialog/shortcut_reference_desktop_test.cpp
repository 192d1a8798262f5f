// The Quick reference sub-tab in the real window, in both languages: the context select offers
// the twelve contexts, each shows its rows with key caps named as Linux names them and labels
// from the language tables; a screenshot of each is kept for reading (TESSMARK_SCREENSHOT_DIR).
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/app_page_test.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

// Page-side helpers that the test calls by name through page(). contextOptions opens the list and
// leaves it open, so a caller has to close it with pickOption, which keeps clicking the label
// until no open list is found. showContext waits until the select itself shows the chosen label,
// then lets two animation frames pass so the rows are drawn before they are read. All whitespace
// is removed from the key column, so keys spaced as "Ctrl + V" come back as "Ctrl+V"; the label
// column is only trimmed.
const char* kHelpers = R"(
  const openReference = async () => {
    await openSettings();
    document.querySelector('[data-settings-nav="shortcuts"]').click();
    (await wait(() => [...document.querySelectorAll('.settings-subtabs .ant-segmented-item')][1])).click();
    return await wait(() => document.querySelector('.settings-shortcut-reference'));
  };
  const contextSelect = () => document.querySelector('.settings-content [data-setting="shortcut_context"] .ant-select');
  const contextOptions = async () => {
    contextSelect().dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    const list = await wait(() => { const o = [...document.querySelectorAll('.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option')]; return o.length && o; });
    return list;
  };
  // Clicks the option labelled `label` until the list has closed: under load the list may
  // redraw between reading an option and clicking it, and a click on a stale option is lost.
  const pickOption = (label) => wait(() => {
    const open = document.querySelector('.ant-select-dropdown:not(.ant-select-dropdown-hidden)');
    if (!open) return true;
    const option = [...open.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent.trim() === label);
    if (option) option.click();
    return false;
  });
  // Chooses the context at `index` and answers what its rows show.
  const showContext = async (index) => {
    const options = await contextOptions();
    const label = options[index].textContent.trim();
    await pickOption(label);
    await wait(() => contextSelect().innerText.trim() === label);
    const list = document.querySelector('.settings-shortcut-reference');
    list.closest('.settings-section').scrollIntoView({block: 'start'});
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return {
      label,
      rows: [...list.querySelectorAll(':scope > div')].map((row) => [row.querySelector('dt').innerText.replace(/\s+/g, ''), row.querySelector('dd').innerText.trim()]),
      caps: [...list.querySelectorAll('kbd')].map((k) => k.innerText.trim()),
      inputs: list.querySelectorAll('[data-pointer-input]').length,
      raw: rawKeys(list.closest('.settings-section')),
      intro: list.closest('.settings-section').querySelector('[data-setting="shortcut_context"] .settings-row-description')?.innerText.trim() ?? '',
    };
  };
)";

class ShortcutReference : public AppPageTest {
 protected:
  // Set in the constructor, so the helpers are in place before the test body calls start() and
  // page().
  ShortcutReference() { helpers = kHelpers; }
};

// One option of the context select: its label in each language and the exact number of rows its
// list must show.
struct Context {
  std::string zh, en;
  size_t rows;
};

// Order matters: the position here is the index given to showContext, so it has to match the order
// of the select's options. The literal indexes further down, such as 5 for the record groups,
// count from zero in the same order and must move with it.
const std::vector<Context> kContexts = {
    {"主窗口", "Main window", 10},       {"顶栏", "Top bar", 8},
    {"记录选择", "Record selection", 6}, {"已保存的记录", "Saved records", 7},
    {"置顶记录", "Pinned records", 5},   {"记录分组", "Record groups", 12},
    {"图片查看器", "Image viewer", 5},   {"标注编辑器", "Annotation editor", 10},
    {"滚动截图", "Scrolling capture", 3}, {"自动滚动截图窗口", "Automatic scrolling capture windows", 2},
    {"设备传输", "Device transfer", 3},    {"快捷键设置", "Shortcut settings", 4},
};

TEST_F(ShortcutReference, EveryContextShowsItsKeysInBothLanguages) {
  start(R"({"language": "zh_CN"})");
  // Null when the variable is unset; the pictures then stay in the test's home only.
  const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR");
  // Chinese comes first because the app is started in it. English is reached by switching in the
  // running app, so the second pass also covers relabelling without a restart.
  for (const std::string language : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(language);
    if (language == "en_US") {
      page("await chooseLanguage('English'); return true;");
      // Without this wait the labels read below could still be the Chinese ones.
      ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "en-US"; }, 30s));
    }
    page("await openReference(); return true;");
    // Read, then closed by choosing the context already shown.
    const Json labels = page("const o = await contextOptions(); const l = o.map((e) => e.textContent.trim()); await pickOption(l[0]); return l;");
    // Fatal, because the loop below picks options by their position in kContexts, and a shorter
    // list would leave showContext without an option.
    ASSERT_EQ(labels.size(), kContexts.size()) << labels;
    for (size_t i = 0; i < kContexts.size(); ++i) {
      SCOPED_TRACE(i);
      const Json shown = page("return await showContext(" + std::to_string(i) + ");");
      EXPECT_EQ(shown["label"], language == "zh_CN" ? kContexts[i].zh : kContexts[i].en);
      EXPECT_EQ(shown["rows"].size(), kContexts[i].rows) << shown;
      EXPECT_EQ(shown["raw"], Json::array()) << shown;
      EXPECT_FALSE(shown["intro"].get<std::string>().empty());
      for (const auto& row : shown["rows"]) {
        EXPECT_FALSE(row[0].get<std::string>().empty()) << row;
        EXPECT_FALSE(row[1].get<std::string>().empty()) << row;
      }
      for (const auto& cap : shown["caps"]) {
        // A substring search, so a cap such as "Win+V" fails as well as a bare "Win".
        for (const char* foreign : {"Win", "Cmd", "⌘", "Meta"}) EXPECT_EQ(cap.get<std::string>().find(foreign), std::string::npos) << cap;
      }
      const std::string shot = home / ("reference-" + std::to_string(i) + "-" + language + ".png");
      const Json snap = app->snapshot("main", shot);
      ASSERT_TRUE(snap.contains("ok")) << snap;
      // A PNG file starts with the byte 0x89 and then the letters PNG, hence the offset of 1.
      EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
      if (keep) std::filesystem::copy_file(shot, std::string(keep) + "/" + std::filesystem::path(shot).filename().string(),
                                           std::filesystem::copy_options::overwrite_existing);
    }
    // The telling rows, as a reader sees them.
    const Json main = page("return await showContext(0);");
    // Each row is a pair, keys at 0 and label at 1. The key text is the same in both languages, so
    // these checks need no language branch.
    EXPECT_EQ(main["rows"][0][0], "Ctrl+V");
    EXPECT_EQ(main["rows"][3][0], "1/2/3/4/5") << "the five workspaces of the bar";
    EXPECT_EQ(main["rows"][4][0], "Alt+←/→");
    const Json topbar = page("return await showContext(1);");
    EXPECT_EQ(topbar["rows"][7][0], "Alt+8");
    EXPECT_NE(topbar["intro"], main["intro"]) << "the top bar has its own intro";
    const Json groups = page("return await showContext(5);");
    EXPECT_EQ(groups["rows"][11][0], "Shift+F10");
    const Json annotator = page("return await showContext(7);");
    EXPECT_EQ(annotator["rows"][1][0], "Alt+V/T/S/A/L/B/M");
    EXPECT_EQ(annotator["rows"][2][0], "Ctrl+Z/Ctrl+Shift+Z/Ctrl+Y");
    EXPECT_EQ(annotator["rows"][3][0], "Delete/Backspace");
    const Json viewer = page("return await showContext(6);");
    // Counts the elements marked data-pointer-input, not the rows.
    EXPECT_EQ(viewer["inputs"], 5) << "pointer inputs in their own style";
  }
}

}  // namespace
}  // namespace tessmark
