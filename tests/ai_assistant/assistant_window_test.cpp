// The assistant in the real window: the settings tab saves a key and shows only its hint (the
// file holds no key text), and the panel sends a question and shows the streamed answer with
// its tool step, against a provider on loopback.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai_assistant/provider_stub.h"
#include "shell/app_page_test.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

const char* kHelpers = R"(
  const setArea = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const shown = (el) => el && el.offsetParent !== null;
)";

class AssistantWindow : public AppPageTest {
 protected:
  AssistantWindow() { helpers = kHelpers; }
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(AssistantWindow, TheSettingsTabSavesAKeyAndShowsOnlyItsHint) {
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
  const std::string stored = file_text(home / ".pix_hub/ai-assistant-settings.json");
  EXPECT_EQ(stored.find("sk-window-test"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"enabled\": true"), std::string::npos) << "the first key turns the assistant on";
  EXPECT_EQ(page("return (await ipc('get_ai_assistant_settings')).apiKeyHint;"), "\u2022\u2022\u2022\u20227781");
  // With the key saved the panel behind the dialog is ready.
  EXPECT_EQ(page("return !!(await wait(() => document.querySelector('[data-ai-state=\"ready\"]')));"), true);
}

TEST_F(AssistantWindow, ThePanelSendsAQuestionAndShowsTheStreamedAnswerWithItsToolStep) {
  testing::ProviderStub stub;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
      << Json{{"providers", {{"deepseek", {{"apiKey", "sk-panel-123456"}, {"baseUrl", stub.base()}, {"thinkingEnabled", false}}}}}}.dump();
  testing::StubReply asks;
  asks.pieces = {testing::tool("call_7", "get_ai_access", "{}")};
  testing::StubReply answers;
  answers.pieces = {testing::text("You saved "), testing::text("**one** note.")};
  stub.push(asks);
  stub.push(answers);
  start(R"({"language": "zh_CN"})");
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('[data-workspace-option="ai"]'))).click();
    const composer = await wait(() => shown(document.querySelector('[data-ai-composer]')) && document.querySelector('[data-ai-composer]'));
    setArea(composer, '我粘贴了什么？');
    (await wait(() => !document.querySelector('[data-ai-send]').disabled && document.querySelector('[data-ai-send]'))).click();
    const answer = await wait(() => [...document.querySelectorAll('[data-ai-answer]')].find((a) => a.innerText.includes('You saved one note.')));
    const pill = await wait(() => document.querySelector('[data-ai-tool-pill="get_ai_access"][data-ai-tool-status="completed"]'));
    await wait(() => !document.querySelector('[data-ai-stop]'));
    return [shown(answer), !!answer.querySelector('strong'), pill.innerText.trim(),
            document.querySelector('[data-ai-turn="user"]').innerText.trim(),
            document.querySelector('[data-ai-conversation]').innerText.includes('我粘贴了什么')];)"),
            Json({true, true, "已完成：get_ai_access", "我粘贴了什么？", true}));
  ASSERT_EQ(stub.bodies().size(), 2u);
  // The model saw the executor's answer.
  EXPECT_NE(stub.bodies()[1].dump().find("integrationVersion"), std::string::npos);
}

TEST_F(AssistantWindow, ConversationsArePinnedArchivedAndRestoredFromTheSidebar) {
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << R"({"providers": {"deepseek": {"apiKey": "sk-sidebar-123456"}}})";
  start(R"({"language": "en_US"})");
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

}  // namespace
}  // namespace tessmark
