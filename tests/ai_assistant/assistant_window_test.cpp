// The assistant in the real window: the settings tab saves a key and shows only its hint (the
// file holds no key text), the panel sends a question and shows the streamed answer with its
// tool step against a provider on loopback, a turn's writes get receipts that confirm and undo
// them, a question is asked again, and a quit asks first while the composer holds text.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai_assistant/provider_stub.h"
#include "ai_history/ai_writes.h"
#include "testing/app_page_test.h"
#include "testing/process.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

// Works the assistant's controls in the application window through page scripts, and checks the
// values they return, the files in the home and the requests a stub provider received. Any
// settings file or seeded conversation a test needs is written before start. The scripts wait for
// a state to appear before they read it, and return values that are compared as JSON. setArea uses
// the prototype's own value setter and fires an input event, because a field controlled by a
// framework can miss a plain assignment to value.
const char* kHelpers = R"(
  const setArea = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const shown = (el) => el && el.offsetParent !== null;
)";

class AssistantWindow : public AppPageTest {
 protected:
  // Setting helpers in the constructor makes setArea and shown available to the scripts of each
  // test in this fixture.
  AssistantWindow() { helpers = kHelpers; }
};

// A file that cannot be opened gives an empty string, in which no search finds anything. A check
// that some text is absent therefore needs a second one for text that must be there.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key is typed with two spaces on each side, and the hint still ends in 7781, so the spaces
// are dropped before the hint is made. The script also returns whether the tab's text contains the
// start of the key, which must be false, and the result of rawKeys(), which must be empty.
TEST_F(AssistantWindow, TheSettingsTabSavesAKeyAndShowsOnlyItsHint) {
  // No settings file exists yet, so the panel begins in its setup state and offers the button to
  // the settings tab.
  start(R"({"language": "en_US"})");
  // The panel without a key leads to the tab.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    (await wait(() => document.querySelector('[data-ai-state="setup"] [data-ai-open-settings]'))).click();
    await wait(() => document.querySelector('.settings-dialog[data-settings-tab="ai_assistant"]'));
    const status = await wait(() => document.querySelector('[data-ai-settings] [data-ai-key-status]'));
    await wait(() => status.innerText.includes('Not configured'));
    const input = await wait(() => document.querySelector('[data-ai-key-input]'));
    setInput(input, '  sk-window-test-7781  ');
    (await wait(() => !document.querySelector('[data-ai-save-key]').disabled && document.querySelector('[data-ai-save-key]'))).click();
    await wait(() => status.innerText.includes('Configured'));
    return [status.innerText, document.querySelector('[data-ai-settings]').innerText.includes('sk-window'), rawKeys()];)"),
            Json({"Configured (\u2022\u2022\u2022\u20227781)", false, Json::array()}));
  // The file is read as raw text, not parsed, so the key would be found in whichever field it had
  // been written.
  const std::string stored = file_text(home / ".pix_hub/ai-assistant-settings.json");
  EXPECT_EQ(stored.find("sk-window-test"), std::string::npos) << stored;
  // This also proves that the file was there to search. The text is matched with the space after
  // the colon, so a change in how the file is formatted would fail here.
  EXPECT_NE(stored.find("\"enabled\": true"), std::string::npos) << "the first key turns the assistant on";
  // The hint is asked from the backend as well, which shows that the page did not just make it up
  // from the typed text.
  EXPECT_EQ(page("return (await ipc('get_ai_assistant_settings')).apiKeyHint;"), "\u2022\u2022\u2022\u20227781");
  // With the key saved the panel behind the dialog is ready.
  EXPECT_EQ(page("return !!(await wait(() => document.querySelector('[data-ai-state=\"ready\"]')));"), true);
}

TEST_F(AssistantWindow, TheSettingsTabSaysAStoredKeyCouldNotBeReadAndTakesANewOne) {
  // A key sealed under a key file this home no longer has.
  std::filesystem::create_directories(home / ".pix_hub");
  // The value has the prefix of a sealed key but cannot be opened in this home. The assistant is
  // enabled in the same file, so it is the unreadable key alone that keeps the panel in its setup
  // state.
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
      << Json{{"enabled", true}, {"providers", {{"deepseek", {{"apiKey", "tmsealed:v1:" + std::string(40, 'A')}}}}}}.dump();
  start(R"({"language": "en_US"})");
  // The script waits for the data attribute, which does not depend on the language, and returns
  // the visible wording for comparison. The waits for the drawer's enter and appear classes to go
  // matter for the snapshot that follows: a picture taken during the animation could show the tab
  // half in view.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    (await wait(() => document.querySelector('[data-ai-state="setup"] [data-ai-open-settings]'))).click();
    const status = await wait(() => document.querySelector('[data-ai-settings] [data-ai-key-status]'));
    await wait(() => status.dataset.aiKey === 'unreadable');
    const input = await wait(() => document.querySelector('[data-ai-key-input]'));
    // The drawer has slid in before the picture is taken.
    await wait(() => !document.querySelector('[class*="-enter"], [class*="-appear"]'));
    return [status.innerText, input.offsetParent !== null];)"),
            Json({"The stored API key could not be read. Enter it again to keep using the assistant.", true}));
  // What the user sees: the message beside the key field, within the tab.
  const std::string shot = home / "unreadable-key.png";
  const Json snap = app->snapshot("main", shot);
  ASSERT_TRUE(snap.contains("ok")) << json_compact(snap);
  // A PNG file begins with one non-ASCII byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(file_text(shot).substr(1, 3), "PNG");
  // The picture is kept only when the variable names a directory. overwrite_existing lets a second
  // run replace the first one's copy; without it copy_file would fail on the existing file.
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
    std::filesystem::copy_file(shot, std::string(keep) + "/assistant-key-unreadable.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Saving a new key must not need the old one to be readable: the status leaves the unreadable
  // message and shows the hint of the new key.
  EXPECT_EQ(page(R"(const status = document.querySelector('[data-ai-settings] [data-ai-key-status]');
    setInput(document.querySelector('[data-ai-key-input]'), 'sk-entered-again-4242');
    (await wait(() => !document.querySelector('[data-ai-save-key]').disabled && document.querySelector('[data-ai-save-key]'))).click();
    await wait(() => status.innerText.includes('Configured'));
    return status.innerText;)"),
            "Configured (\u2022\u2022\u2022\u20224242)");
  EXPECT_EQ(page("return (await ipc('get_ai_assistant_settings')).apiKeyHint;"), "\u2022\u2022\u2022\u20224242");
}

TEST_F(AssistantWindow, ThePanelSendsAQuestionAndShowsTheStreamedAnswerWithItsToolStep) {
  testing::ProviderStub stub;
  std::filesystem::create_directories(home / ".pix_hub");
  // Neither enabled nor an active provider is given; a DeepSeek entry with a key is enough for the
  // composer to appear.
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
      << Json{{"providers", {{"deepseek", {{"apiKey", "sk-panel-123456"}, {"baseUrl", stub.base()}, {"thinkingEnabled", false}}}}}}.dump();
  testing::StubReply asks;
  asks.pieces = {testing::tool("call_7", "get_ai_access", "{}")};
  testing::StubReply answers;
  // The bold mark lies within the second piece. The script looks for the joined sentence without
  // asterisks and for a strong element, so it checks both that the pieces are put together and
  // that the Markdown is rendered.
  answers.pieces = {testing::text("You saved "), testing::text("**one** note.")};
  stub.push(asks);
  stub.push(answers);
  start(R"({"language": "zh_CN"})");
  // The script waits for the stop button to go before it collects its values, so they describe the
  // finished turn and not a moment in the stream.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    const composer = await wait(() => shown(document.querySelector('[data-ai-composer]')) && document.querySelector('[data-ai-composer]'));
    setArea(composer, '我粘贴了什么？');
    (await wait(() => !document.querySelector('[data-ai-send]').disabled && document.querySelector('[data-ai-send]'))).click();
    const answer = await wait(() => [...document.querySelectorAll('[data-ai-answer]')].find((a) => a.innerText.includes('You saved one note.')));
    const pill = await wait(() => document.querySelector('[data-ai-tool-pill="get_ai_access"][data-ai-tool-status="completed"]'));
    await wait(() => !document.querySelector('[data-ai-stop]'));
    return [shown(answer), !!answer.querySelector('strong'), pill.innerText.trim(),
            document.querySelector('[data-ai-turn="user"] .ai-bubble').innerText.trim(),
            document.querySelector('[data-ai-conversation]').innerText.includes('我粘贴了什么')];)"),
            Json({true, true, "已完成：读取了 AI 接入设置", "我粘贴了什么？", true}));
  // One request carries the question and the other the tool's result; the assertion also guards
  // the access to index 1 below.
  ASSERT_EQ(stub.bodies().size(), 2u);
  // The model saw the executor's answer.
  EXPECT_NE(stub.bodies()[1].dump().find("integrationVersion"), std::string::npos);
}

TEST_F(AssistantWindow, ConversationsArePinnedArchivedAndRestoredFromTheSidebar) {
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << R"({"providers": {"deepseek": {"apiKey": "sk-sidebar-123456"}}})";
  start(R"({"language": "en_US"})");
  // Groceries is pinned and Taxes goes to the archive and back, so the final list has the pinned
  // one first and an archived total of 0. The toggle is clicked twice, to show the archived list
  // and to return. choose skips hidden dropdowns because Ant Design can keep a closed menu in the
  // page, where an entry with the same label could be found.
  EXPECT_EQ(page(R"(const first = await ipc('create_ai_assistant_conversation', {input: {title: 'Groceries'}});
    const second = await ipc('create_ai_assistant_conversation', {input: {title: 'Taxes'}});
    (await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    const item = (id) => document.querySelector(`[data-ai-conversation="${id}"]`);
    const choose = async (id, label) => {
      (await wait(() => item(id))).querySelector('[data-ai-conversation-menu]').click();
      const entry = await wait(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')]
        .find((e) => e.innerText.trim() === label));
      entry.click();
    };
    await wait(() => item(first.id) && item(second.id));
    await choose(first.id, 'Pin');
    await wait(() => document.querySelector(`[data-ai-list="pinned"] [data-ai-conversation="${first.id}"]`));
    await choose(second.id, 'Archive');
    await wait(() => !item(second.id));
    document.querySelector('[data-ai-archived-toggle]').click();
    await wait(() => document.querySelector(`[data-ai-list="archived"] [data-ai-conversation="${second.id}"]`));
    await choose(second.id, 'Restore');
    await wait(() => !item(second.id));
    document.querySelector('[data-ai-archived-toggle]').click();
    await wait(() => item(second.id));
    const list = await ipc('list_ai_assistant_conversations', {limit: 100, offset: 0, archived: false});
    return [list.items.map((c) => c.title), list.items[0].pinnedAtMs !== null, list.archivedTotal, rawKeys(document.querySelector('.ai-sidebar'))];)"),
            Json({Json({"Groceries", "Taxes"}), true, 0, Json::array()}));
}


// A stored conversation whose answer made two AI edits of one record, the later blocking the
// earlier one's undo.
void seed_edited_conversation(const testing::TempDir& home) {
  // Call this before the application starts; the store is closed again when the function returns.
  testing::SeedStore seed(home.path());
  testing::AiWrites ai(seed);
  seed.ocr("r1", 1000, "teh words");
  // The two edits build on each other: 'teh words' becomes 'the words' at 10000, then 'The words.'
  // at 20000. Since op2 is the later change of the same field, op1 cannot be undone until op2 has
  // been.
  ai.operation("op1", 10000, "UPDATE ocr_records SET result='the words' WHERE id='r1'", "update_record_text");
  ai.operation("op2", 20000, "UPDATE ocr_records SET result='The words.' WHERE id='r1'", "update_record_text");
  seed.exec("INSERT INTO ai_assistant_conversations(id, title, created_at_ms, updated_at_ms) VALUES ('c1', 'Typo', 1000, 1000)");
  // Messages point to their conversation by its internal key, so the subquery looks that key up
  // from the id 'c1'.
  const std::string conv = "(SELECT conversation_pk FROM ai_assistant_conversations WHERE id = 'c1')";
  seed.exec("INSERT INTO ai_assistant_messages(id, conversation_pk, ordinal, role, content, created_at_ms, updated_at_ms) "
            "VALUES ('m1', " + conv + ", 0, 'user', 'Fix the typo', 1000, 1000)");
  // operation_ids_json ties the answer to its two edits; the ids must be those given to the
  // operations above for the receipts op1 and op2 to appear.
  seed.exec("INSERT INTO ai_assistant_messages(id, conversation_pk, ordinal, role, content, operation_ids_json, created_at_ms, "
            "updated_at_ms) VALUES ('m2', " + conv + ", 1, 'assistant', 'Fixed twice.', '[\"op1\",\"op2\"]', 2000, 2000)");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << R"({"providers": {"deepseek": {"apiKey": "sk-receipt-123456"}}})";
}

// The second script waits for a dialog where one must come, but for the repeated edit it can only
// let 500 ms pass and see that none has. By then the composer already holds the message's own
// text, so there is no other draft to lose.
TEST_F(AssistantWindow, ReceiptsConfirmAndUndoATurnsWritesAndAQuestionIsAskedAgain) {
  seed_edited_conversation(home);
  start(R"({"language": "zh_CN"})");
  // state returns the label, the status and whether confirm, undo and the blocked mark are
  // present. At first op1 is blocked and only op2 offers undo; once op2 is undone, op1 has undo
  // and op2 has no action left. Confirming op1 removes its confirm button but leaves undo in
  // place.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    const receipt = (id) => document.querySelector(`[data-ai-receipt="${id}"]`);
    await wait(() => receipt('op1') && receipt('op2'));
    const state = (id) => [receipt(id).querySelector('.ai-receipt-tool').innerText, receipt(id).querySelector('.ai-receipt-status').innerText,
      !!receipt(id).querySelector('[data-ai-receipt-confirm]'), !!receipt(id).querySelector('[data-ai-receipt-undo]'),
      !!receipt(id).querySelector('[data-ai-receipt-blocked]')];
    const before = [state('op1'), state('op2')];
    // Undoing the later edit frees the earlier one's undo.
    receipt('op2').querySelector('[data-ai-receipt-undo]').click();
    await wait(() => receipt('op2').dataset.aiReceiptStatus === 'undone' && receipt('op1').querySelector('[data-ai-receipt-undo]'));
    const afterUndo = [state('op1'), state('op2'), (await ipc('get_ai_operation_detail', {id: 'op2', revealPrivate: false})).status];
    // The history opens on the receipt's own changes.
    receipt('op1').querySelector('[data-ai-receipt-history]').click();
    await wait(() => document.querySelector('.ai-history-operation[data-operation-id="op1"]'));
    const listed = [...document.querySelectorAll('.ai-history-operation')].map((e) => e.dataset.operationId);
    receipt('op1').querySelector('[data-ai-receipt-confirm]').click();
    await wait(() => receipt('op1').dataset.aiReceiptStatus === 'confirmed');
    return [before, afterUndo, listed, state('op1')];)"),
            Json({Json({Json({"修改了记录的文字", "待确认", true, false, true}), Json({"修改了记录的文字", "待确认", true, true, false})}),
                  Json({Json({"修改了记录的文字", "待确认", true, true, false}), Json({"修改了记录的文字", "已撤销", false, false, false}), "undone"}),
                  Json({"op1"}), Json({"修改了记录的文字", "已保留", false, true, false})}));
  // Edit and ask again: a different draft is replaced only after confirming; the same text asks nothing.
  EXPECT_EQ(page(R"(const composer = document.querySelector('[data-ai-composer]');
    setArea(composer, 'half-typed thought');
    await wait(() => composer.value === 'half-typed thought');
    document.querySelector('[data-ai-turn="user"] [data-ai-edit]').click();
    const modal = await wait(() => document.querySelector('.ant-modal-confirm'));
    const title = modal.querySelector('.ant-modal-confirm-title').innerText;
    modal.querySelector('.ant-modal-confirm-btns .ant-btn-primary').click();
    await wait(() => composer.value === 'Fix the typo' && !document.querySelector('.ant-modal-confirm'));
    document.querySelector('[data-ai-turn="user"] [data-ai-edit]').click();
    await new Promise((r) => setTimeout(r, 500));
    return [title, composer.value, !!document.querySelector('.ant-modal-confirm'),
            document.querySelector('[data-ai-turn="user"] [data-ai-edit]').innerText.trim()];)"),
            Json({"替换输入框中的草稿？", "Fix the typo", false, "编辑后重新提问"}));
}

// Local "year-month-day hours:minutes" of a stored time, as the turn's footer shows it.
std::string local_minute(std::int64_t ms) {
  // The division drops the milliseconds. localtime_r uses the time zone of the test process, so
  // the expected text matches the page only if the application runs in the same zone.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The format gives 16 characters and the closing null, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

TEST_F(AssistantWindow, EachTurnShowsItsTimeAndModelAndCopiesItsText) {
  // The answer comes 65 seconds after the question, so their footers differ by at least a minute
  // and a swapped time would be noticed. The second question is exactly one day after the first,
  // which changes the date.
  constexpr std::int64_t kAsked = 1766135400000, kAnswered = 1766135465000, kAgain = 1766221800000;
  {
    // The block closes the store before the application is started on the same home.
    testing::SeedStore seed(home.path());
    seed.exec("INSERT INTO ai_assistant_conversations(id, title, created_at_ms, updated_at_ms) VALUES ('c1', 'Invoices', 1000, 1000)");
    const std::string conv = "(SELECT conversation_pk FROM ai_assistant_conversations WHERE id = 'c1')";
    // Texts are put between single quotes as they are, so none of them may contain a single quote.
    // A null model becomes SQL NULL, as for the user's messages.
    const auto message = [&](const char* id, int ordinal, const char* role, const char* content, const char* model, std::int64_t at) {
      seed.exec("INSERT INTO ai_assistant_messages(id, conversation_pk, ordinal, role, content, model, created_at_ms, updated_at_ms) "
                "VALUES ('" + std::string(id) + "', " + conv + ", " + std::to_string(ordinal) + ", '" + role + "', '" + content +
                "', " + (model ? "'" + std::string(model) + "'" : "NULL") + ", " + std::to_string(at) + ", " + std::to_string(at) + ")");
    };
    message("m1", 0, "user", "Which invoices are due?", nullptr, kAsked);
    // The model id of this answer is known and shown under its display name, while my-local-model
    // below is not and appears as stored.
    message("m2", 1, "assistant", "Two invoices are **due** today.", "deepseek-v4-pro", kAnswered);
    message("m3", 2, "user", "And tomorrow?", nullptr, kAgain);
    message("m4", 3, "assistant", "None.", "my-local-model", kAgain + 5000);
  }
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << R"({"providers": {"deepseek": {"apiKey": "sk-footer-123456"}}})";
  start(R"({"language": "zh_CN"})");
  // User turns have no model element; the optional chaining turns that into null, where a plain
  // access would make the script throw.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    await wait(() => document.querySelectorAll('[data-ai-turn]').length === 4);
    return [...document.querySelectorAll('[data-ai-turn]')].map((turn) => [turn.dataset.aiTurn,
      turn.querySelector('[data-ai-time]').innerText.trim(), turn.querySelector('[data-ai-model]')?.innerText.trim() ?? null,
      !!turn.querySelector('[data-ai-copy]')]);)"),
            Json({Json({"user", local_minute(kAsked), nullptr, true}),
                  Json({"assistant", local_minute(kAnswered), "DeepSeek V4 Pro", true}),
                  Json({"user", local_minute(kAgain), nullptr, true}),
                  Json({"assistant", local_minute(kAgain + 5000), "my-local-model", true})}));
  // Copy puts the turn's own text on the system clipboard, as another program reads it.
  const auto clipboard = [&] { return testing::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", x_env).out; };
  // Turn 1 is an answer, and its copy must hold the Markdown source with the asterisks, not the
  // text as rendered. Turn 2 is a question, so both kinds of turn are covered.
  for (const auto& [index, expected] : std::vector<std::pair<int, std::string>>{{1, "Two invoices are **due** today."}, {2, "And tomorrow?"}}) {
    EXPECT_EQ(page("document.querySelectorAll('[data-ai-turn]')[" + std::to_string(index) + "].querySelector('[data-ai-copy]').click();"
                   "const toast = await wait(() => [...document.querySelectorAll('.ant-message-notice')].find((n) => n.innerText.includes('已复制回复')));"
                   "return !!toast;"),
              true);
    // The clipboard is read again until it matches or 20 seconds pass: in the second round it
    // still holds the first turn's text until the new copy takes over.
    EXPECT_TRUE(app->wait_for([&] { return clipboard() == expected; }, 20s)) << clipboard();
  }
}

TEST_F(AssistantWindow, AQuitAsksFirstWhileTheComposerHoldsTextAndNotForSpaces) {
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << R"({"providers": {"deepseek": {"apiKey": "sk-quit-123456"}}})";
  start(R"({"language": "en_US"})");
  // The script returns right after the click on the close button and does not wait for the
  // question, which is answered from the test by dismiss_save.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    const composer = await wait(() => shown(document.querySelector('[data-ai-composer]')) && document.querySelector('[data-ai-composer]'));
    setArea(composer, 'a question I have not sent');
    await wait(() => composer.value === 'a question I have not sent');
    document.querySelector('.window-close').click();
    return true;)"), true);
  // The page answered busy, so the guard asks the user; keeping working leaves the application running.
  dismiss_save("Quit Tessmark");
  // Staying alive can be shown only by waiting a while; one second without an exit counts as the
  // quit having been called off.
  EXPECT_FALSE(app->wait_exit(std::chrono::seconds(1)));
  // The draft is replaced by three spaces, so the composer is not empty but holds nothing to lose.
  // That the script runs at all shows the window still works after the refused quit.
  EXPECT_EQ(page(R"(const composer = document.querySelector('[data-ai-composer]');
    setArea(composer, '   ');
    await wait(() => composer.value === '   ');
    return document.querySelector('[data-ai-state="ready"]') !== null;)"), true);
  // Only spaces: nothing is at risk, and the close button quits without asking.
  (void)app->eval("main", "document.querySelector('.window-close').click(); return true;");
  // The result of the last click was dropped because the window may be gone before the script can
  // answer. The exit itself is the proof, and code 0 tells a normal quit from a crash.
  EXPECT_TRUE(app->wait_exit(std::chrono::seconds(20))) << app->log();
  EXPECT_EQ(app->exit_code(), 0) << app->log();
}

}  // namespace
}  // namespace tessmark
