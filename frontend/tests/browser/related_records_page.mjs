// The related records under an open record in the combined list, in headless Chromium through the
// loopback test bridge, on a store where the image "src" shares its group with the pasted text
// "mate" and its tag with "mate" and the four file references f1..f4: the sections in order, a
// record shown once with the other reason it matches, the full list of one reason, opening a
// related record, and a failed load that leaves the record's own view in place.
import { openBridgePage, runChecks, until, verify } from "./seed.mjs";

const { url, browser, page, fake } = await openBridgePage("related_records_page.mjs");
fake.set("get_content_preferences", { ok: { workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode: "combined" } });

const pane = ".pane[data-pane=left] .content-preview-pane";
// src sits in its group: the group row opens to show it.
async function openSource() {
  const member = page.locator(".content-group-member [data-kind='ocr'][data-record-id='src']");
  if (!(await member.isVisible().catch(() => false))) await page.click(".content-group-row[data-group-id='g']");
  await member.click({ position: { x: 100, y: 10 } });
}
const sections = () =>
  page.$$eval(`${pane} .related-section`, (els) =>
    els.map((s) => `${s.dataset.relatedReason}=${[...s.querySelectorAll(".related-row")].map((r) => r.dataset.relatedId).join(",")}`));

await runChecks(browser, async () => {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await page.waitForSelector(".content-rows .content-card", { timeout: 60000 });
  await openSource();
  await until(async () => (await sections()).length === 2, "two related sections", 20000, { soft: true });
  const shown = await sections();
  verify(JSON.stringify(shown) === JSON.stringify(["group=mate", "tags=f4,f3,f2"]),
    "the open record's related records are listed by reason, a few per section, each record once", JSON.stringify(shown));
  const mate = await page.$eval(`${pane} .related-row[data-related-id=mate]`, (e) => e.textContent);
  const tagsHead = await page.$eval(`${pane} .related-section[data-related-reason=tags]`, (e) => e.textContent);
  verify(mate.includes("grouped with the source") && mate.includes("也属于共同标签") && tagsHead.includes("共同标签") && tagsHead.includes("查看全部"),
    "a record related in two ways is shown under the first and names the other", `${mate} | ${tagsHead}`);

  await page.click(`${pane} .related-section[data-related-reason=tags] .related-show-all`);
  const all = await until(() => page.$$eval(".related-all-dialog .related-row", (els) => (els.length ? els.map((e) => e.dataset.relatedId) : null)), "the full list");
  const nextDisabled = await page.$eval(".related-all-dialog .related-next", (e) => e.disabled);
  verify(JSON.stringify([...all].sort()) === JSON.stringify(["f1", "f2", "f3", "f4", "mate"]) && nextDisabled,
    "the full list of one reason shows every match, with no further page", JSON.stringify(all));
  await page.click(".related-all-dialog .ant-modal-close");

  await page.click(`${pane} .related-row[data-related-id=mate]`);
  await until(() => page.$eval(pane, (e) => (e.dataset.previewId === "mate" ? true : null)).catch(() => null), "mate opens");
  const opened = await page.$eval(pane, (e) => e.textContent);
  verify(opened.includes("grouped with the source"), "a related record opens in the detail pane", opened.slice(0, 200));

  fake.set("query_related_records", { err: "database is locked" });
  await openSource();
  const failed = await until(() => page.$eval(`${pane} .related-records`, (e) => (e.textContent.includes("相关记录暂时无法加载") ? e.textContent : null)).catch(() => null), "the failure");
  const own = await page.$eval(pane, (e) => e.dataset.previewId);
  fake.delete("query_related_records");
  verify(Boolean(failed) && own === "src", "a failed related load says so with Retry and the record stays shown", failed);
  await page.click(`${pane} .related-records .ant-alert button`);
  await until(async () => (await sections()).length === 2, "the retried sections");
  verify((await sections()).length === 2, "Retry loads the related records again");
});
