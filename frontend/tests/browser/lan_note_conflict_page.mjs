// The same note changed here and on the group's host at once: the window says which edit
// yielded, whichever device made it, and the note editor offers the yielded text again. The
// real application (a member of a group hosted by a tessmark-ipc instance) in headless
// Chromium through the test bridge.
// usage: lan_note_conflict_page.mjs URL LINK TEXT FIRST_NOTE OWN_NOTE HOST_NOTE SHOT_DIR
import { failureCount, joinedMemberPage, until, verify } from "./seed.mjs";

const [url, link, text, first, own, hostNote, shots] = process.argv.slice(2);
if (!url || !link || !text || !first || !own || !hostNote || !shots) {
  console.error("usage: lan_note_conflict_page.mjs URL LINK TEXT FIRST_NOTE OWN_NOTE HOST_NOTE SHOT_DIR");
  process.exit(2);
}

const { bridge, browser, page, explain } = await joinedMemberPage(url, link);
const card = page.locator(".content-card", { hasText: text }).first();
const noteLine = () => card.locator(".record-note-line").innerText().catch(() => "");
const notices = () => page.$$eval(".ant-message-notice, .ant-notification-notice", (n) => n.map((x) => x.textContent ?? "").join(" | ")).catch(() => "");

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await card.waitFor({ timeout: 60000 });
  await until(async () => (await noteLine()).includes(first), "the first note on the card", 60000);
  const id = await card.getAttribute("data-record-id");
  const openEditor = () =>
    page.evaluate((recordId) => window.dispatchEvent(new CustomEvent("tessmark:record-note-request", { detail: { kind: "paste", recordId, mode: "edit" } })), id);
  await openEditor();
  const textarea = page.locator(".note-editor textarea");
  await until(async () => (await textarea.inputValue().catch(() => "")) === first, "the note in the editor", 30000);
  await textarea.fill(own);
  // The test saves the host's edit as soon as this screenshot exists; this one goes at once.
  await page.screenshot({ path: `${shots}/before-conflict.png` });
  await page.locator(".note-editor .ant-btn-primary").click();
  await page.locator(".note-editor").waitFor({ state: "hidden", timeout: 30000 });
  // The window's own edit shows at once; which one stays is known only once the two met, which
  // the notice says: the card and the store are read after it.
  let seen = "";
  let said = "";
  const settled = await until(async () => {
    said = await notices();
    const line = await noteLine();
    const stored = (await bridge.invoke("get_record_note", { kind: "paste", recordId: id }))?.content;
    seen = `card "${line}", store "${stored}", notices "${said}"`;
    if (!/another device|另一台设备/.test(said) || !(said.includes(own) || said.includes(hostNote))) return null;
    return (line.includes(own) && stored === own) || (line.includes(hostNote) && stored === hostNote) ? stored : null;
  }, "one of the two edits on the card once they met", 60000, { soft: true });
  verify(!!settled, "the window shows the edit the group kept", seen);
  const lost = settled === own ? hostNote : own;
  verify(said.includes(lost), "the window says which edit yielded", `${said} (kept ${settled})`);
  await page.screenshot({ path: `${shots}/conflict-notice.png` });
  await openEditor();
  const kept = page.locator(".note-kept-versions");
  await kept.waitFor({ timeout: 30000 });
  verify((await kept.innerText()).includes(lost), "the note editor offers the yielded text", await kept.innerText());
  // The dialog's opening animation ends before the picture.
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${shots}/kept-note.png` });
  await kept.locator("button").first().click();
  const draft = await textarea.inputValue();
  verify(draft === lost, "using it puts it in the draft", draft);
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await explain(`${shots}/failure.png`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);
