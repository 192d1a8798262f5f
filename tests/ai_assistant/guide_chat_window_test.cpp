// The assistant's help entries in the real window against a provider on loopback: the General
// tab's feature-help row (only while the assistant is on with a key), About's button and the
// guide's last step open a new guide-only conversation whose question goes out in guide-only mode; while an answer streams,
// the AI access panel says so outside its history tab. Opened for a history request, the panel
// stands above the dialog that asked.
#include <filesystem>
#include <fstream>

#include "ai_assistant/provider_stub.h"
#include "testing/seed_store.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

const char* kHelpers = R"(
  const setArea = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const shown = (el) => el && el.offsetParent !== null;
  const openTab = async (key) => {
    await openSettings();
    document.querySelector(`[data-settings-nav="${key}"]`).click();
    const content = await wait(() => document.querySelector(`.settings-content[data-settings-content="${key}"]`));
    await wait(() => content.innerText.trim().length > 20);
  };
  // The assistant workspace on a new guide-only conversation, ready for a question.
  const guideChat = async () => {
    const composer = await wait(() => shown(document.querySelector('[data-ai-composer]')) && document.querySelector('[data-ai-composer]'));
    await wait(() => document.querySelector('.ai-scope-hint'));
    // The dialog closes with its animation, which on a loaded machine takes seconds.
    await wait(() => !shown(document.querySelector('.dialog-settings .settings-nav'))).catch(() => null);
    // Workspace, whether the dialog is open, scope, turns, placeholder, whether a listed chat is open.
    return [document.querySelector('.app-shell').dataset.workspace, shown(document.querySelector('.dialog-settings .settings-nav')),
      document.querySelector('.ai-composer .ant-segmented-item-selected').innerText.trim(), document.querySelectorAll('[data-ai-turn]').length,
      composer.placeholder, !!document.querySelector('.ai-conversations li.active')];
  };
)";

class GuideChat : public AppPageTest {
 protected:
  GuideChat() { helpers = kHelpers; }
};

TEST_F(GuideChat, TheHelpRowAndAboutOpenANewGuideOnlyConversation) {
  testing::ProviderStub stub;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
      << Json{{"providers", {{"deepseek", {{"apiKey", "sk-guide-123456"}, {"baseUrl", stub.base()}, {"thinkingEnabled", false}}}}}}.dump();
  testing::StubReply answer;
  answer.pieces = {testing::text("Press the screenshot shortcut, then drag over the text.")};
  answer.stall = true;
  stub.push(answer);
  start(R"({"language": "en_US"})");
  // An earlier ordinary conversation, open in the workspace.
  page("await ipc('create_ai_assistant_conversation', {input: {title: 'Receipts'}}); return true;");

  // The row shows only while the assistant is on with a key.
  EXPECT_EQ(page(R"(await openTab('general');
    const row = await wait(() => document.querySelector('[data-setting="onboarding_ai"]'));
    const on = [row.querySelector('.settings-row-title').innerText.trim(), row.querySelector('[data-onboarding-ask-ai]').innerText.trim(),
                !!row.querySelector('[aria-label$=" · ?"]')];
    await ipc('update_ai_assistant_settings', {patch: {enabled: false}});
    await wait(() => !document.querySelector('[data-setting="onboarding_ai"]'));
    await ipc('update_ai_assistant_settings', {patch: {enabled: true}});
    await wait(() => document.querySelector('[data-setting="onboarding_ai"]'));
    return [on, rawKeys()];)"),
            Json({Json({"Ask about features", "Ask the AI assistant", true}), Json::array()}));

  // The button: the dialog closes and the assistant shows a new conversation in guide-only scope.
  const Json fresh = Json::array({"ai", false, "Usage guide only", 0, "Ask how to use Tessmark, e.g. how do I copy text from a screenshot?", false});
  EXPECT_EQ(page("document.querySelector('[data-onboarding-ask-ai]').click(); return await guideChat();"), fresh);

  // Its first question creates the conversation in guide-only mode and goes out so; while the
  // answer streams, the AI access panel says the assistant is answering, except on its history tab.
  EXPECT_EQ(page(R"(setArea(document.querySelector('[data-ai-composer]'), 'How do I copy text from a screenshot?');
    (await wait(() => !document.querySelector('[data-ai-send]').disabled && document.querySelector('[data-ai-send]'))).click();
    await wait(() => document.querySelector('[data-ai-stop]'));
    document.querySelector('.topbar [data-topbar-action=ai]').click();
    const notice = await wait(() => shown(document.querySelector('[data-ai-access-answering]')) && document.querySelector('[data-ai-access-answering]'));
    const text = notice.innerText.trim();
    document.querySelector('.ai-access-tabs .ant-tabs-tab[data-node-key="history"] .ant-tabs-tab-btn').click();
    await wait(() => !document.querySelector('[data-ai-access-answering]'));
    return text;)"),
            "The assistant is answering. Turning off the built-in assistant or changing data permissions or the record scope stops the current answer.");
  stub.release();
  EXPECT_EQ(page(R"(document.querySelector('.ai-access-tabs .ant-tabs-tab[data-node-key="settings"] .ant-tabs-tab-btn').click();
    await new Promise((r) => setTimeout(r, 300));
    await wait(() => !document.querySelector('[data-ai-access-answering]'));
    const list = await ipc('list_ai_assistant_conversations', {limit: 10, offset: 0, archived: false});
    return list.items.map((c) => [c.title === 'Receipts', c.guideOnly]);)"),
            Json({Json({false, true}), Json({true, false})}));
  ASSERT_EQ(stub.bodies().size(), 1u);
  EXPECT_NE(stub.bodies()[0].dump().find("guideOnly = true"), std::string::npos) << stub.bodies()[0].dump();

  // About's button opens another new one, in the same scope.
  page(R"(document.querySelector('.main-drawer.drawer-ai .ant-drawer-close')?.click();
    await wait(() => !shown(document.querySelector('.main-drawer.drawer-ai .ant-drawer-content')));
    await openTab('software_about');
    (await wait(() => document.querySelector('[data-about-ask-ai]'))).click(); return true;)");
  EXPECT_EQ(page("return await guideChat();"), fresh);

  // So does the getting-started guide's last step.
  page(R"(await openTab('general');
    document.querySelector('[data-onboarding-open]').click();
    for (let i = 0; i < 2; ++i) (await wait(() => document.querySelector('.onboarding-dialog [data-onboarding="next"]'))).click();
    (await wait(() => document.querySelector('.onboarding-dialog [data-onboarding-ask-ai]'))).click();
    await wait(() => !shown(document.querySelector('.onboarding-dialog [data-onboarding-ask-ai]'))); return true;)");
  EXPECT_EQ(page("return await guideChat();"), fresh);
}

TEST_F(GuideChat, TheAccessPanelOpenedForHistoryStandsAboveTheOpenDialog) {
  {
    testing::SeedStore seed(home.path());
    seed.ocr("r1", 1000, "invoice 4711");
  }
  start(R"({"language": "en_US"})");
  // A record's note editor is open when a review link asks for the AI history. The panel was
  // opened once before, so the editor's layer comes later in the page than the panel's.
  EXPECT_EQ(page(R"((await wait(() => document.querySelector('.topbar [data-topbar-action=ai]'))).click();
    await wait(() => document.querySelector('.main-drawer.drawer-ai.ant-drawer-open'));
    document.querySelector('.main-drawer.drawer-ai .ant-drawer-close').click();
    await wait(() => !document.querySelector('.main-drawer.drawer-ai.ant-drawer-open'));
    window.dispatchEvent(new CustomEvent('tessmark:record-note-request', {detail: {recordId: 'r1', kind: 'ocr', mode: 'edit'}}));
    const editor = await wait(() => [...document.querySelectorAll('.ant-modal-wrap')].find((w) => w.getClientRects().length > 0 && w.querySelector('textarea')));
    window.dispatchEvent(new CustomEvent('tessmark:open-ai-history', {detail: {changeIds: ['change-1']}}));
    const body = await wait(() => { const b = document.querySelector('.main-drawer.drawer-ai .ant-drawer-body'); return b && b.offsetParent !== null && b.getBoundingClientRect().width > 0 && b; });
    await wait(() => document.querySelector('.ai-access-tabs .ant-tabs-tab-active[data-node-key="history"]'));
    // Slid in: the panel's body lies inside the window.
    await wait(() => body.getBoundingClientRect().right <= innerWidth + 1);
    const box = body.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height / 2, 200));
    const z = (el) => Number(getComputedStyle(el).zIndex) || 0;
    return [body.contains(top) || [top?.className, top?.closest('[class*=ant-]')?.className, JSON.stringify(box)].join(' | '), z(document.querySelector('.main-drawer.drawer-ai')) > z(editor), editor.getClientRects().length > 0];)"),
            Json({true, true, true}));
  // Opened from the title bar, the panel takes the usual layer again.
  EXPECT_EQ(page(R"(document.querySelector('.main-drawer.drawer-ai .ant-drawer-close').click();
    await wait(() => !document.querySelector('.main-drawer.drawer-ai.ant-drawer-open'));
    document.querySelector('.topbar [data-topbar-action=ai]').click();
    await wait(() => document.querySelector('.main-drawer.drawer-ai.ant-drawer-open'));
    return Number(getComputedStyle(document.querySelector('.main-drawer.drawer-ai')).zIndex) <= 1000;)"), true);
}

}  // namespace
}  // namespace tessmark
