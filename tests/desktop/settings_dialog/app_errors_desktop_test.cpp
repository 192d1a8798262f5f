// The application-errors list of the Maintenance tab in the real window: operations, error kinds,
// the engine and the recording state read as labels in both languages, and an event reported
// twice is listed once, with the repeated-events badge counting the repeat.
#include <cstdlib>
#include <filesystem>

#include "testing/app_page_test.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

// Script functions the test below calls from its page snippets. openErrors clicks the second of
// exactly two sub-tabs and hands back the panel only when it holds at least one event, because the
// last operand of the && is what wait returns. errorsShown then insists on exactly two events and
// a repeat badge, so a third event makes the wait fail instead of ending up in the result.
// rawNames keeps those internal names still readable in the panel, so an empty list means they
// were replaced by labels.
const char* kHelpers = R"(
  const openErrors = async () => {
    await openSettings();
    document.querySelector('[data-settings-nav="maintenance"]').click();
    const content = await wait(() => document.querySelector('.settings-content[data-settings-content="maintenance"]'));
    const item = await wait(() => { const i = [...content.querySelectorAll('.settings-subtabs .ant-segmented-item')]; return i.length === 2 ? i[1] : null; }, 10000)
      .catch(() => { throw new Error('no sub-tabs in: ' + content.innerHTML.slice(0, 600)); });
    item.click();
    return await wait(() => document.querySelector('[data-settings-panel="app-diagnostics"] [data-diagnostics-event]') &&
      document.querySelector('[data-settings-panel="app-diagnostics"]'));
  };
  const errorsShown = async () => {
    const panel = await openErrors();
    await wait(() => panel.querySelectorAll('[data-diagnostics-event]').length === 2 && panel.querySelector('[data-diagnostics-repeated]'));
    panel.scrollIntoView({block: 'start'});
    // The dialog has finished opening before its picture is taken.
    await wait(() => { const m = document.querySelector('.dialog-settings .ant-modal'); return m && !/zoom/.test(m.className) && getComputedStyle(m).opacity === '1'; });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return {
      events: [...panel.querySelectorAll('[data-diagnostics-event]')].map((e) => [e.dataset.diagnosticsEvent,
        e.querySelector('[data-diagnostics-operation]').innerText.trim(), e.querySelector('[data-diagnostics-kind]').innerText.trim(),
        e.innerText.includes(' ms'), e.innerText.includes('HTTP 503')]),
      repeated: panel.querySelector('[data-diagnostics-repeated]').innerText.trim(),
      state: panel.querySelector('[data-diagnostics-state]').innerText.trim(),
      rawNames: ['frontend_error', 'type_error', 'ocr_recognize', 'timeout'].filter((n) => panel.innerText.includes(n)),
      raw: rawKeys(panel),
    };
  };
)";

class AppErrors : public AppPageTest {
 protected:
  // Makes openErrors and errorsShown callable from the scripts this class passes to page().
  AppErrors() { helpers = kHelpers; }
};

// Reports three events over IPC, then reads the same list in English and in Chinese. Nothing is
// reported between the two readings, so only the labels may differ.
TEST_F(AppErrors, TheListShowsLabelsAndCountsARepeatedEventOnce) {
  start(R"({"language": "en_US", "app_diagnostics_enabled": true})");
  // The same interface error twice (the second within the journal's duplicate window), and a
  // recognition time-out of the built-in engine.
  EXPECT_EQ(page(R"(const report = (event) => ipc('record_app_diagnostic', {event});
    const answers = [await report({operation: 'frontend_error', errorKind: 'type_error'}),
                     await report({operation: 'frontend_error', errorKind: 'type_error'}),
                     await report({operation: 'ocr_recognize', errorKind: 'timeout', durationMs: 1234, ocrEngine: 'local', httpStatus: 503})];
    for (const until = Date.now() + 30000; (await ipc('get_app_diagnostics_events', {limit: 100})).totalEvents !== 2;) {
      if (Date.now() > until) throw new Error('the journal did not write both events');
      await new Promise((r) => setTimeout(r, 100));
    }
    return answers;)"),
            Json({true, false, true}));
  // When the variable is set, each picture is also copied into that directory, which has to exist
  // already, and replaces one of the same name. Without it the pictures are still taken and
  // checked.
  const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR");
  const auto shoot = [&](const std::string& name) {
    const std::string shot = home / name;
    const Json snap = app->snapshot("main", shot);
    ASSERT_TRUE(snap.contains("ok")) << snap;
    // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison skips
    // the first byte.
    EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
    if (keep) std::filesystem::copy_file(shot, std::string(keep) + "/" + name, std::filesystem::copy_options::overwrite_existing);
  };

  const Json en = page("return await errorsShown();");
  // Each row holds the event's internal name, its operation label, its kind label, whether " ms"
  // appears and whether "HTTP 503" appears. Only the recognition event was reported with a
  // duration and a status, hence true, true against false, false. The later report is listed
  // first.
  EXPECT_EQ(en["events"], Json({Json({"ocr_recognize", "OCR recognition", "Timeout", true, true}),
                                Json({"frontend_error", "Interface error", "Type error", false, false})}));
  // The badge counts extra reports and not the total: three reports make two events and one
  // repeat.
  EXPECT_EQ(en["repeated"].get<std::string>().find("· 1") != std::string::npos, true) << en["repeated"];
  EXPECT_EQ(en["state"], "Running");
  EXPECT_EQ(en["rawNames"], Json::array());
  EXPECT_EQ(en["raw"], Json::array());
  // The duration is shown in the reported milliseconds, not rounded to seconds.
  EXPECT_NE(page("return document.querySelector('[data-diagnostics-event=\"ocr_recognize\"]').innerText;").get<std::string>().find("1234 ms"),
            std::string::npos);
  shoot("app-errors-en_US.png");

  page("await chooseLanguage('简体中文'); return true;");
  // The labels are read only after the document language has changed, otherwise errorsShown could
  // still return the English ones.
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == "zh-CN"; }, 30s));
  const Json zh = page("return await errorsShown();");
  // The first field comes from a data attribute and stays the same in both languages; the two
  // label fields are translated.
  EXPECT_EQ(zh["events"], Json({Json({"ocr_recognize", "OCR 识别", "超时", true, true}),
                                Json({"frontend_error", "界面错误", "类型错误", false, false})}));
  EXPECT_EQ(zh["state"], "运行中");
  EXPECT_EQ(zh["rawNames"], Json::array());
  EXPECT_EQ(zh["raw"], Json::array());
  shoot("app-errors-zh_CN.png");
}

}  // namespace
}  // namespace tessmark
