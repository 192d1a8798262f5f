// The Privacy management tab in the real application: its settings change and read back after
// the dialog is reopened, the rule editor tests rules against a sample and shows the refusals
// of the privacy service, a batch check over seeded records shows its progress and report or is
// stopped, and the records sub-tab draws the marking trend with its keyboard range.
#include <chrono>
#include <ctime>
#include <string>

#include "testing/seed_store.h"
#include "morvanta_guard/model_fixture.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

// Script functions shared by the tests below. openPrivacy works from a closed or an open dialog
// and picks the sub-tab by position, records 0, batch 1, settings 2, so it depends on the order of
// the labels on screen. setArea goes through the prototype's value setter and then sends an input
// event, because a framework such as React tracks values set on the element itself and would take
// the event for no change. expand clicks only a collapsed panel, since a click on an open one
// would close it.
const char* kHelpers = R"(
  // The closed dialog stays in the page, hidden.
  const dialogShown = () => { const nav = document.querySelector('.dialog-settings .settings-nav'); return nav && nav.offsetParent !== null; };
  const openPrivacy = async (sub) => {
    if (!dialogShown()) (await wait(() => document.querySelector('.topbar [data-topbar-action=settings]'))).click();
    await wait(dialogShown);
    document.querySelector('[data-settings-nav="privacy_management"]').click();
    const labels = await wait(() => document.querySelectorAll('.settings-privacy .settings-subtabs .ant-segmented-item').length === 3 &&
      [...document.querySelectorAll('.settings-privacy .settings-subtabs .ant-segmented-item')]);
    labels[['records', 'batch', 'settings'].indexOf(sub)].click();
    return await wait(() => document.querySelector(`.settings-privacy[data-privacy-subtab="${sub}"] [data-privacy-panel="${sub}"]`));
  };
  const closeSettings = async () => {
    document.querySelector('.dialog-settings .ant-modal-close').click();
    await wait(() => !dialogShown());
  };
  const radio = (group, value) => document.querySelector(`[data-privacy-${group}] input[value="${value}"]`);
  const setArea = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
  // Opens a collapsed panel of the rule editor by the element in its header.
  const expand = async (selector) => {
    const el = await wait(() => document.querySelector(selector));
    const item = el.closest('.ant-collapse-item');
    if (!item.classList.contains('ant-collapse-item-active')) el.closest('.ant-collapse-header').click();
    await wait(() => item.classList.contains('ant-collapse-item-active'));
  };
)";

class PrivacyTabs : public AppPageTest {
 protected:
  PrivacyTabs() { helpers = kHelpers; }
};

// Walks through the settings in an order that matters: the display mode is saved first, then
// clipboard checking is turned on, and only then is a snippet saved, so that the snippet gets
// marked. The last part clears the recent list and checks what is left of the mark.
TEST_F(PrivacyTabs, TaggingSettingsAndClearedMarksAreSavedAndShownAfterReopening) {
  start(R"({"language": "zh_CN"})");
  // openPrivacy chooses sub-tabs by index, so this check of the three labels also confirms the
  // order it relies on.
  EXPECT_EQ(page(R"(await openPrivacy('records');
    return [...document.querySelectorAll('.settings-privacy .settings-subtabs .ant-segmented-item')].map((e) => e.textContent);)"),
            Json({"隐私记录", "批量检查", "标记设置"}));
  // Nothing marked yet: the empty card leads to the two other sub-tabs.
  EXPECT_EQ(page(R"(await wait(() => document.querySelector('[data-privacy-empty]'));
    return [document.querySelector('[data-privacy-empty]').innerText.includes('暂无隐私记录'), rawKeys()];)"),
            Json({true, Json::array()}));

  // The rule editor is awaited before the radio is touched, so the click lands on a panel that has
  // drawn its content.
  page(R"(const panel = await openPrivacy('settings');
    await wait(() => panel.querySelector('[data-privacy-rule-editor]'));
    radio('display', 'partial').click();
    return true;)");
  // The click returns before the save is done, so the stored settings are polled and not read
  // once.
  ASSERT_TRUE(app->wait_for([&] { return stored("privacy_management")["display_mode"] == "partial"; }, 20s));
  // The switches are disabled until the display save has finished in the page too.
  page(R"(const sw = await wait(() => { const s = document.querySelector('[data-privacy-source="clipboard_mode"]'); return !s.disabled && s; });
    sw.click(); return true;)");
  ASSERT_TRUE(app->wait_for([&] { return stored("privacy_management")["clipboard_mode"] == "detect"; }, 20s));
  // The model is not installed: choosing it shows the model and changes no setting.
  // The radios are disabled while a save is in flight, so the click is repeated until it takes.
  EXPECT_EQ(page(R"(const model = await wait(() => {
      const card = document.querySelector('[data-privacy-model]');
      if (!card) radio('method', 'combined').click();
      return card;
    });
    return [model.innerText.includes('Morvanta Guard'), document.querySelector('[data-privacy-method-status]').innerText, rawKeys()];)"),
            Json({true, "当前生效：基础规则", Json::array()}));
  // Choosing the combined method while the model is missing leaves the basic rules in effect, both
  // in the status line above and in the stored flag.
  EXPECT_EQ(stored("privacy_management")["model_enabled"], false);

  // Reopened, the dialog shows what was saved.
  EXPECT_EQ(page(R"(await closeSettings(); await openPrivacy('settings');
    return [radio('display', 'partial').checked, document.querySelector('[data-privacy-source="clipboard_mode"]').getAttribute('aria-checked'),
            document.querySelector('[data-privacy-source="screenshot_mode"]').getAttribute('aria-checked'),
            document.querySelector('[data-privacy-method-status]').innerText];)"),
            Json({true, "true", "false", "当前生效：基础规则"}));

  // With clipboard text now checked, a saved snippet with a phone number is marked and listed.
  EXPECT_EQ(page(R"(await ipc('save_text_snippet', {content: 'call 13812345678 tonight'});
    await openPrivacy('records');
    const row = await wait(() => document.querySelector('[data-privacy-recent] [data-privacy-record^="paste:"]'));
    return [row.innerText.includes('粘贴内容'), document.querySelector('[data-privacy-counts]').innerText.includes('1')];)"),
            Json({true, true}));
  page("document.querySelector('[data-privacy-clear-recent]').click(); return true;");
  // The number check comes first so that the comparison is not made on a missing or null value.
  ASSERT_TRUE(app->wait_for([&] { return stored("privacy_recent_cleared_at").is_number() && stored("privacy_recent_cleared_at") > 0; }, 20s));
  // Clearing hides the row from the recent list but does not unmark the record: after reopening
  // the count is still 1, no row is listed, and the button is disabled.
  EXPECT_EQ(page(R"(await closeSettings(); await openPrivacy('records');
    await wait(() => document.querySelector('[data-privacy-counts]').innerText.includes('1'));
    return [!!document.querySelector('[data-privacy-recent] [data-privacy-record]'), document.querySelector('[data-privacy-clear-recent]').disabled];)"),
            Json({false, true}));
}

// One custom rule draft is reused throughout. It is tested with five patterns, refused on save
// while invalid, and finally saved once as a valid rule. The sample text holds both an invoice
// number and a phone number, so a match of the custom rule can be told from a match of the
// built-in phone rule.
TEST_F(PrivacyTabs, TheRuleEditorTestsRulesAgainstASampleAndSavesOnlyValidOnes) {
  start(R"({"language": "en_US"})");
  page(R"(const panel = await openPrivacy('settings');
    (await wait(() => panel.querySelector('[data-privacy-rule-add]'))).click();
    const pattern = await wait(() => panel.querySelector('[data-privacy-rule-pattern^="regex-"]'));
    setArea(pattern, 'INV-[0-9]{4}');
    setArea(panel.querySelector('[data-privacy-sample]'), 'Invoice INV-2024, call +86 138 1234 5678');
    return true;)");
  // Each case: the pattern of the custom rule, then what the editor shows after a test.
  struct Case {
    // The text is pasted into a single-quoted script string, so a backslash must survive two
    // levels of escaping: four in the C++ source become two in the script and one in the field,
    // which gives the backreference (a)\1. A single quote in a pattern would end the script string
    // early.
    std::string pattern;
    // The whole trimmed text of the result or error element, compared exactly.
    std::string shown;
  };
  // The first pattern finds INV-2024 in the sample, so both rules are named; ZZZ finds nothing and
  // leaves only the phone number. The pattern x* is well formed but can match zero characters, and
  // the empty pattern gets a message of its own instead of the one for invalid patterns.
  const Case cases[] = {
      {"INV-[0-9]{4}", "Matched rules: Phone number, Rule 1"},
      {"ZZZ", "Matched rules: Phone number"},
      {"(a)\\\\1", "Invalid pattern. Lookaround and backreferences are not supported."},
      {"x*", "The pattern must not match empty text"},
      {"", "Enter a regular expression"},
  };
  // The cases share the same draft and page, so each starts from the result the previous one left.
  // In the first case the pattern equals the one already typed, and the wait for an empty result
  // passes at once because nothing has been tested yet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Three kinds of element can carry the answer: the matches, an error on one rule, or an error
    // on the rules as a whole. The first with visible text is taken, because an element can be
    // present while still empty.
    const Json shown = page(R"(const panel = document.querySelector('[data-privacy-rule-editor]');
      setArea(panel.querySelector('[data-privacy-rule-pattern^="regex-"]'), ')" + c.pattern + R"(');
      // An edit drops the last result; the next one is this pattern's.
      await wait(() => !panel.querySelector('[data-privacy-matches], [data-privacy-rule-error], [data-privacy-rules-error]'));
      panel.querySelector('[data-privacy-rules-test]').click();
      const out = await wait(() => [...panel.querySelectorAll('[data-privacy-matches], [data-privacy-rule-error], [data-privacy-rules-error]')]
        .find((e) => e.innerText.trim()));
      return out.innerText.trim();)");
    EXPECT_EQ(shown, c.shown);
  }
  // Saving refuses the invalid draft and keeps it; a valid one is stored.
  page(R"(const panel = document.querySelector('[data-privacy-rule-editor]');
    setArea(panel.querySelector('[data-privacy-rule-pattern^="regex-"]'), '(?=x)y');
    panel.querySelector('[data-privacy-rules-save]').click();
    await wait(() => panel.querySelector('[data-privacy-rule-error="pattern_invalid"]'));
    return true;)");
  // The refused save must leave the stored list empty, so the error is more than a message beside
  // a rule that was saved anyway.
  EXPECT_EQ(stored("privacy_management")["custom_regex_rules"], Json::array());
  // Puts a valid pattern into the same draft, then edits a built-in rule and undoes the edit by
  // typing. Waiting for the restore button proves that the editor noticed the change; without it,
  // typing the original back might test nothing. The text area is looked up again for the second
  // edit, as the editor may have redrawn it.
  page(R"(const panel = document.querySelector('[data-privacy-rule-editor]');
    setArea(panel.querySelector('[data-privacy-rule-pattern^="regex-"]'), 'INV-[0-9]{4}');
    // A built-in pattern changed and typed back to its default is no override.
    await expand('[data-privacy-group="builtin"]');
    await expand('[data-privacy-rule="builtin:private_phone"]');
    const area = await wait(() => panel.querySelector('[data-privacy-rule-pattern="builtin:private_phone"]'));
    const original = area.value;
    setArea(area, original + 'x');
    await wait(() => panel.querySelector('[data-privacy-rule-restore="builtin:private_phone"]'));
    setArea(panel.querySelector('[data-privacy-rule-pattern="builtin:private_phone"]'), original);
    panel.querySelector('[data-privacy-rules-save]').click();
    await wait(() => panel.querySelector('[data-privacy-rules-notice="saved"]'));
    return true;)");
  const Json saved = stored("privacy_management");
  // Stops the test here if the count is wrong, since the next checks index the first rule. Exactly
  // one rule also shows that the refused save left no second copy.
  ASSERT_EQ(saved["custom_regex_rules"].size(), 1u) << saved;
  EXPECT_EQ(saved["custom_regex_rules"][0]["pattern"], "INV-[0-9]{4}");
  // The test never types a name, so this is the one the editor gave, the same that appeared in the
  // match text.
  EXPECT_EQ(saved["custom_regex_rules"][0]["name"], "Rule 1");
  // The built-in pattern was saved with its original text, so it must not be recorded as an
  // override.
  EXPECT_EQ(saved["builtin_regex_overrides"], Json::array());
  // After reopening, the rule comes back with its name and pattern, and the editor reports no
  // unsaved changes.
  EXPECT_EQ(page(R"(await closeSettings(); const panel = await openPrivacy('settings');
    await expand('[data-privacy-group="custom"]');
    await expand('[data-privacy-rule^="regex-"]');
    return [panel.querySelector('[data-privacy-rule^="regex-"] span').textContent, panel.querySelector('[data-privacy-rule-pattern^="regex-"]').value,
            !!panel.querySelector('[data-privacy-unsaved]')];)"),
            Json({"Rule 1", "INV-[0-9]{4}", false}));
}

// Records 1..n alternate OCR record / paste item; one in 7 holds a mobile number.
int seed_records(testing::SeedStore& seed, int n) {
  // A recursive query that yields the numbers 1 to n. It is put in front of both inserts, so each
  // can pick its half of the same series.
  const std::string series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(n) + ") ";
  // For i = 14 the text ends in 13800130014, an 11-digit mobile number; for i = 8 it is "note 8
  // about lunch". The padding gives four digits only up to 9999, and the next multiple of 7 after
  // 9996 is 10003, so a larger n would produce numbers of 12 digits.
  const std::string text = "CASE WHEN i % 7 = 0 THEN 'call me on 1380013' || printf('%04d', i) ELSE 'note ' || i || ' about lunch' END";
  seed.exec("BEGIN");
  // Odd numbers become recognition records o1, o3 and so on, each a distinct number of
  // milliseconds after the same base time.
  seed.exec(series + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
                     "SELECT 'o' || i, 1710000000000 + i, " + text + ", i, '{}', i, i FROM s WHERE i % 2 = 1");
  // Even numbers become paste items p2, p4 and so on, so an even n splits into equal halves.
  seed.exec(series + "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
                     "SELECT 'p' || i, 'text', " + text + ", 1, 'p.txt', 1710000000000 + i, '{}' FROM s WHERE i % 2 = 0");
  seed.exec("COMMIT");
  // Integer division counts the multiples of 7 from 1 to n: 10000 / 7 is 1428. Both inserts use
  // the same text rule, so the count covers the two tables together.
  return n / 7;
}

// Runs a check over a seeded store to its end. An observer collects the progress texts while the
// job runs, because they are gone from the page once the report replaces them.
TEST_F(PrivacyTabs, ABatchCheckShowsItsProgressAndReport) {
  // Other values here depend on this number: the 5000 in scope for each kind, the " / 10000"
  // endings, and the 1,428 in the last script.
  constexpr int kRecords = 10000;
  int expected = 0;
  {
    // The inner block ends the life of the seed object before the application starts on the same
    // directory; only the expected count is carried out of it.
    testing::SeedStore seed(home.path());
    expected = seed_records(seed, kRecords);
  }
  start(R"({"language": "en_US"})");
  // The form shows both kinds in scope; the page keeps every banner text it shows and every event.
  EXPECT_EQ(page(R"(const panel = await openPrivacy('batch');
    await wait(() => panel.querySelector('[data-privacy-batch-kind="paste"]') && !panel.querySelector('[data-privacy-batch-start]').disabled);
    window.__banners = []; window.__events = 0;
    await __TESSMARK_IPC__.listen('privacy-management-batch-changed', () => { window.__events += 1; });
    new MutationObserver(() => {
      const text = panel.querySelector('[data-privacy-batch-running] [data-privacy-batch-processed]')?.innerText;
      if (text && window.__banners.at(-1) !== text) window.__banners.push(text);
    }).observe(panel, {subtree: true, childList: true, characterData: true});
    const kinds = [...panel.querySelectorAll('[data-privacy-batch-kind]')].map((e) => e.closest('label').innerText.trim());
    panel.querySelector('[data-privacy-batch-start]').click();
    return kinds;)"),
            Json({"Check recognized text · 5000 in scope", "Check saved text · 5000 in scope"}));
  // Waits for a report in the completed phase, so a run that ended in another way would time out
  // here, and the panel's text then goes into the failure message.
  ASSERT_TRUE(app->wait_for([&] { return page("return !!document.querySelector('[data-privacy-batch-report=\"completed\"]');") == true; }, 600s))
      << page("return document.querySelector('[data-privacy-panel=\"batch\"]').innerText;");
  const Json report = page(R"(const done = document.querySelector('[data-privacy-batch-report="completed"]');
    return {banners: window.__banners, events: window.__events,
            marked: done.querySelector('[data-privacy-metric="marked"] .ant-statistic-content').innerText,
            processed: done.querySelector('[data-privacy-batch-processed]').innerText};)");
  // The next lines read the last banner, which needs at least one. An empty list would mean that
  // the job showed no progress at all.
  ASSERT_FALSE(report["banners"].empty()) << report;
  // Position 0 makes this a check of the start of the text, not just of its presence.
  EXPECT_EQ(report["banners"].back().get<std::string>().find("Processed "), 0u) << report;
  EXPECT_TRUE(report["banners"].back().get<std::string>().ends_with(" / 10000")) << report;
  // The count is only required to be positive, since the number of change events depends on how
  // the job groups its progress.
  EXPECT_GT(report["events"].get<int>(), 0) << report;
  EXPECT_EQ(report["processed"], "Processed 10000 / 10000");
  // Turns 1428 into "1,428", as the page shows it. Inserting after the first digit is right only
  // for four-digit counts, that is for 7000 to 69999 records.
  EXPECT_EQ(report["marked"], std::to_string(expected).insert(1, ","));
  // The records sub-tab reloads with the new marks.
  EXPECT_EQ(page(R"(document.querySelector('[data-privacy-open="records"]').click();
    await wait(() => document.querySelector('[data-privacy-counts]')?.innerText.includes('1,428'));
    await wait(() => document.querySelectorAll('[data-privacy-recent] [data-privacy-record]').length >= 10);
    return document.querySelectorAll('[data-privacy-recent] [data-privacy-record]').length;)"),
            10);
}

// Stops a job midway and compares the report with the store's own totals. The seeded store has to
// be large enough for the stop to arrive before the job ends.
TEST_F(PrivacyTabs, StoppingABatchCheckEndsItCancelledWithOnlyTheCheckedRecordsMarked) {
  {
    testing::SeedStore seed(home.path());
    // The returned count is not used, because a stopped job is expected to mark fewer records than
    // that.
    seed_records(seed, 10000);
  }
  start(R"({"language": "en_US"})");
  // Stop is pressed as soon as the first records are counted; the run then ends cancelled.
  EXPECT_EQ(page(R"(const panel = await openPrivacy('batch');
    await wait(() => panel.querySelector('[data-privacy-batch-kind="paste"]') && !panel.querySelector('[data-privacy-batch-start]').disabled);
    panel.querySelector('[data-privacy-batch-start]').click();
    const stop = await wait(() => /^Processed [1-9]/.test(panel.querySelector('[data-privacy-batch-running] [data-privacy-batch-processed]')?.innerText ?? '') &&
      panel.querySelector('[data-privacy-batch-stop]'));
    stop.click();
    return true;)"),
            true);
  // Any report ends this wait, whatever its phase, so a job that finished before the stop took
  // effect fails at the phase check below and not after a ten-minute timeout.
  ASSERT_TRUE(app->wait_for([&] { return page("return !!document.querySelector('[data-privacy-batch-report]');") == true; }, 600s))
      << page("return document.querySelector('[data-privacy-panel=\"batch\"]').innerText;");
  // The marked figure is taken from the page with its thousands separators removed, while the
  // total comes from a separate IPC call, so the two are independent. A start button that stays
  // disabled yields false instead of an exception, which keeps the other values available for the
  // failure output.
  const Json report = page(R"(const done = document.querySelector('[data-privacy-batch-report]');
    const overview = await __TESSMARK_IPC__.invoke('privacy_management_overview');
    return {phase: done.dataset.privacyBatchReport, title: done.querySelector('strong').innerText,
            processed: done.querySelector('[data-privacy-batch-processed]').innerText,
            marked: Number(done.querySelector('[data-privacy-metric="marked"] .ant-statistic-content').innerText.replace(/,/g, '')),
            total: overview.total_count,
            startable: await wait(() => !document.querySelector('[data-privacy-batch-start]').disabled).catch(() => false)};)");
  EXPECT_EQ(report["phase"], "cancelled") << report;
  EXPECT_EQ(report["title"], "Check stopped") << report;
  const std::string processed = report["processed"].get<std::string>();
  // Checks the shape first, because the number is cut out at a fixed position next.
  ASSERT_TRUE(processed.starts_with("Processed ") && processed.ends_with(" / 10000")) << report;
  // "Processed " is ten characters long, so the substring starts at the number, and stoi stops at
  // the space after it: "Processed 3200 / 10000" gives 3200.
  EXPECT_LT(std::stoi(processed.substr(10)), 10000) << report;
  // The records it did check are marked; none of the rest are.
  EXPECT_EQ(report["marked"], report["total"]) << report;
  // A full run would mark 1428 records, so a stopped one has to stay below that.
  EXPECT_LT(report["total"].get<int>(), 10000 / 7) << report;
  // The form took over the running job's filter, which has no dates: it can start again.
  EXPECT_TRUE(report["startable"]) << report << page("return document.querySelector('[data-privacy-panel=\"batch\"]').innerText;");
}

// The local day key of noon `days_ago` days before today.
std::string local_day(int days_ago) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Noon leaves room on both sides: a daylight-saving shift of an hour between today and the
  // target day cannot move the result to a neighbouring date.
  tm.tm_hour = 12;
  // The day may become zero or negative; mktime carries it into the previous month. For 2 March
  // minus 4 the field is -2, which is 26 February in a common year.
  tm.tm_mday -= days_ago;
  std::time_t at = std::mktime(&tm);
  // Fills the fields again from the computed time, so the key is formatted from a real calendar
  // date.
  localtime_r(&at, &tm);
  // The key takes ten characters and a terminator, for example 2024-03-09.
  char key[16];
  std::strftime(key, sizeof key, "%Y-%m-%d", &tm);
  return key;
}

// The moment that belongs to local_day for the same argument: the day arithmetic is the same, so a
// mark stored with this time falls on the day with that key.
std::int64_t local_noon_ms(int days_ago) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 12;
  // With minutes and seconds cleared, the result does not depend on when within the hour the test
  // runs.
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday -= days_ago;
  // mktime counts seconds, while the stored marks use milliseconds.
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// Seeds two dated marks and one without a date, checks the chart and its table against them, and
// then drives the range by keyboard. The key presses build on each other: each expected range
// follows from the one before, so they cannot be reordered or removed singly.
TEST_F(PrivacyTabs, TheRecordsTabDrawsTheMarkingTrendAndItsKeyboardRange) {
  {
    testing::SeedStore seed(home.path());
    // Writes a manual mark straight into the store: the details in the record's JSON and the
    // private tag beside them. The time is spliced in as a bare number, and an empty string leaves
    // the field out altogether.
    const auto marked = [&](const std::string& id, const std::string& at) {
      // All three items carry the same old record time, so bars on recent days can only come from
      // the time of the mark.
      seed.paste(id, 1710000000000, "plain words");
      seed.exec("UPDATE paste_items SET unknown_json = json_object('privacyManagement', json('{\"reason\":\"manual\",\"automatic\":false,"
                "\"categories\":[]" + (at.empty() ? std::string() : ",\"marked_at_ms\":" + at) + "}')) WHERE id = " + testing::SeedStore::q(id));
      seed.tag("system:private", "paste_item_tags", "paste_items", "item_pk", id);
    };
    marked("p-four", std::to_string(local_noon_ms(4)));
    marked("p-two", std::to_string(local_noon_ms(2)));
    // Without a time this mark has no day to stand on; it is expected in the undated count and not
    // in the table.
    marked("p-undated", "");
  }
  start(R"({"language": "en_US"})");
  // Five days, from the first mark up to today, with the two marks on their days.
  const Json shown = page(R"(await openPrivacy('records');
    const trend = await wait(() => document.querySelector('[data-privacy-trend][data-days="5"]'));
    // The canvas carries the pasted-content colour where the bars are.
    const canvas = await wait(() => trend.querySelector('canvas'));
    const drawn = await wait(() => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - 0x0c) < 8 && Math.abs(data[i + 1] - 0x7b) < 8 && Math.abs(data[i + 2] - 0x60) < 8) n++;
      return n > 20 && n;
    });
    return {days: [...document.querySelectorAll('[data-privacy-trend-table] [data-day]')].map((r) => [r.dataset.day, r.querySelector('[data-series="paste"]').innerText]),
            undated: document.querySelector('[data-privacy-undated]').innerText, drawn: drawn > 0, title: document.querySelector('[data-privacy-timeline] .ant-card-head').innerText.trim()};)");
  // Days without marks are listed with a zero and not left out, so the table has a row for each of
  // the five days.
  const Json days = Json::array({Json::array({local_day(4), "1"}), Json::array({local_day(3), "0"}), Json::array({local_day(2), "1"}),
                                 Json::array({local_day(1), "0"}), Json::array({local_day(0), "0"})});
  EXPECT_EQ(shown["days"], days) << shown;
  EXPECT_EQ(shown["undated"], "Undated: 1");
  EXPECT_EQ(shown["title"], "Marking trend");
  EXPECT_TRUE(shown["drawn"]) << shown;

  // The chart's keys move the range; a range over every day is none, and Show all clears it.
  const auto press = [&](const std::string& keys) {
    // Splits names such as "shift+ArrowLeft" at the last plus sign. A plain "ArrowLeft" has none:
    // rfind returns npos, adding 1 wraps to 0, and the whole text is the key. After the event the
    // script pauses briefly so the page can redraw, then returns the range, the number of table
    // rows and whether the clear button is there.
    return page("const trend = document.querySelector('[data-privacy-trend]'); trend.focus();"
                "const opts = {bubbles: true, key: '" + keys.substr(keys.rfind('+') + 1) + "', shiftKey: " +
                (keys.starts_with("shift+") ? "true" : "false") + ", altKey: " + (keys.starts_with("alt+") ? "true" : "false") + "};"
                "trend.dispatchEvent(new KeyboardEvent('keydown', opts));"
                "await wait(() => true); await new Promise((r) => setTimeout(r, 100));"
                "return [trend.dataset.range, document.querySelectorAll('[data-privacy-trend-table] [data-day]').length, !!document.querySelector('[data-privacy-range-clear]')];");
  };
  // The expected answer while a range is set, with both ends given in days before today. range(4,
  // 1, 4) runs from four days ago to yesterday and has four rows.
  const auto range = [&](int from, int to, int rows) { return Json({local_day(from) + ".." + local_day(to), rows, true}); };
  // With no range set, the key starts from the full span and pulls its end back from today to
  // yesterday.
  EXPECT_EQ(press("shift+ArrowLeft"), range(4, 1, 4));
  // Alt moves the start instead of the end, here from four days ago to three.
  EXPECT_EQ(press("alt+ArrowRight"), range(3, 1, 3));
  // A plain arrow shifts both ends and keeps the length at three days.
  EXPECT_EQ(press("ArrowLeft"), range(4, 2, 3));
  // The range already touches the first day, so it stays where it is and does not shrink.
  EXPECT_EQ(press("ArrowLeft"), range(4, 2, 3));
  EXPECT_EQ(press("shift+ArrowRight"), range(4, 1, 4));
  // The end reaches today while the start is on the first day. The range now covers all five days
  // and is dropped, together with its clear button.
  EXPECT_EQ(press("shift+ArrowRight"), Json({"", 5, false}));
  EXPECT_EQ(press("alt+ArrowRight"), range(3, 0, 4));
  EXPECT_EQ(press("Home"), Json({"", 5, false}));
  // With no range there is nothing to shift, so a plain arrow leaves the full view as it is.
  EXPECT_EQ(press("ArrowRight"), Json({"", 5, false}));
  // Sets a range again, since the clear button exists only while there is one.
  press("shift+ArrowLeft");
  EXPECT_EQ(page("document.querySelector('[data-privacy-range-clear]').click();"
                 "return await wait(() => document.querySelector('[data-privacy-trend]').dataset.range === '' && "
                 "document.querySelector('[data-privacy-trend-table]').querySelectorAll('[data-day]').length);"),
            5);
}

// The model card downloads the model (the test's own, from a loopback server) with its
// progress, and the model method chosen meanwhile takes effect once the model is ready.
TEST_F(PrivacyTabs, ModelCardDownloadsTheModelAndTheChosenMethodTakesEffect) {
  testing::TempDir model;
  // The file server is given this directory beside the served one, so it is created before the
  // server starts.
  std::filesystem::create_directories(model / "scratch");
  testing::make_test_model(model / "served");
  // Throttling keeps the download slow enough for the page to show a value between 0 and 100; at
  // full speed the progress could jump straight to the end.
  testing::FileServer server(model / "served", model / "scratch", {"--throttle"});
  // The configuration contains the server's own address, so it can only be written once the server
  // exists.
  testing::write_all_to(model / "config.json", testing::model_config_for(model / "served", server.base()).dump());
  ::setenv("TESSMARK_PRIVACY_MODEL_CONFIG", (model / "config.json").c_str(), 1);
  // The application takes the variable from its environment at launch, so it has to be set before
  // this call and can be removed right after it, which keeps it from reaching later tests.
  start(R"({"language": "en_US"})");
  ::unsetenv("TESSMARK_PRIVACY_MODEL_CONFIG");
  // The click on the method is repeated until the card appears, as the radios may be disabled at
  // first. The download then starts from the card, and the script returns while it is still
  // running.
  EXPECT_EQ(page(R"(await openPrivacy('settings');
    const card = await wait(() => {
      const c = document.querySelector('[data-privacy-model-phase]');
      if (!c) radio('method', 'model').click();
      return c;
    });
    await wait(() => card.getAttribute('data-privacy-model-phase') === 'not_installed');
    (await wait(() => document.querySelector('[data-privacy-model-download]:not([disabled])'))).click();
    // The throttled server shows the progress between 0 and 100.
    const seen = await wait(() => {
      const bar = document.querySelector('[data-privacy-model-progress]');
      const n = bar ? Number(bar.getAttribute('data-privacy-model-progress')) : -1;
      return n > 0 && n < 100 ? n : null;
    }, 120000);
    return [seen > 0, rawKeys()];)"),
            Json({true, Json::array()}));
  // No further click is made: the choice from before the download turns into the stored setting by
  // itself once the model is ready.
  ASSERT_TRUE(app->wait_for([&] { return stored("privacy_management")["model_enabled"] == true; }, 300s)) << app->log();
  // The plain model method was chosen, not the combined one, so the rules must not be switched on
  // along with it.
  EXPECT_EQ(stored("privacy_management")["combine_rules"], false);
  EXPECT_EQ(page(R"(await wait(() => document.querySelector('[data-privacy-model-phase="ready"]'));
    return [!document.querySelector('[data-privacy-model-download]'), radio('method', 'model').checked];)"),
            Json({true, true}));
}

}  // namespace
}  // namespace tessmark
