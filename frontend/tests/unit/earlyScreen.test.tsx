// @vitest-environment jsdom
// The first screen a start draws before the window's first render: its rows are the rows the
// image history's first render draws for the same records, node for node; a record whose first
// row would show more is refused; the frame is kept without records, and drawn only for the key
// it was kept under.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, type ScriptedBackEnd } from "./scriptedBackEnd";
import { loadLanguageTable, translator } from "../../src/i18n/catalogue";
import { applyDocumentLanguage } from "../../src/i18n/document";
import { askFirstImagePage, dropFirstImagePage } from "../../src/features/history/api";
import ImageHistoryView from "../../src/features/history/ImageHistoryView";
import { earlyImageRows } from "../../src/features/history/earlyRows";
import { drawEarlyScreen, keepFirstScreen, sameRows } from "../../src/features/history/earlyScreen";
import { firstRowsCount } from "../../src/features/history/rowParts";
import { normalizeSettings } from "../../src/app-settings/normalize";
import { linkKeptStyles } from "../../src/features/history/keptScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const AT = 1_731_500_000_000;
const SETTINGS = normalizeSettings({});
const record = (i: number, extra: Record<string, unknown> = {}) => ({ id: `o${i}`, sortKey: AT - i, timestamp: AT - i * 60_000, result: `text ${i}`, displayIndex: 100 - i, ...extra });

// Every kind of row a first render draws, then plain ones to fill the first pass.
const VARIANTS: Array<Record<string, unknown>> = [
  {},
  { result: "two\nlines\n\nand three" },
  { result: "" },
  { ocrStatus: "no_text", result: "" },
  { result: "**bold** and `code` <b>&amp;</b>" },
  { favoritedAt: AT },
  { versionCount: 3 },
  { privacyReviewPending: true },
  { displayIndex: undefined },
  { timestamp: undefined, sortKey: 5 },
  { tagIds: ["user-tag-not-in-the-catalogue"] },
];

function pageOf(items: object[]) {
  return { items, nextCursor: null, total: items.length, displayIndices: Object.fromEntries(items.map((item, i) => [(item as { id: string }).id, i === 3 ? 777 : undefined]).filter(([, v]) => v !== undefined)) };
}

describe("the rows drawn before the window's first render", () => {
  let backEnd: ScriptedBackEnd;
  let host: HTMLElement;
  let root: Root;
  beforeAll(async () => {
    await loadLanguageTable("en_US");
    applyDocumentLanguage(document, "en_US");
    window.matchMedia ??= ((query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, onchange: null, dispatchEvent: () => false })) as typeof window.matchMedia;
  });
  beforeEach(() => {
    dropFirstImagePage();
    localStorage.clear();
    backEnd = connectScriptedBackEnd();
    host = document.createElement("div");
    host.id = "root";
    document.body.replaceChildren(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    document.body.replaceChildren();
  });

  /** The list's first render of `items` from the early answer, as the window's start draws it. */
  async function firstRender(items: object[]): Promise<HTMLElement[]> {
    backEnd.handlers.query_active_history = () => pageOf(items);
    await askFirstImagePage();
    act(() => root.render(createElement(ImageHistoryView, { t: translator("en_US") })));
    return [...host.querySelectorAll<HTMLElement>(".image-history .history-list > .history-row")];
  }

  it("are the first render's rows for every kind of record, and the frame is kept without them", async () => {
    const count = firstRowsCount();
    const items = Array.from({ length: count + 4 }, (_, i) => record(i, VARIANTS[i] ?? {}));
    const shown = await firstRender(items);
    expect(shown).toHaveLength(count);
    const parts = {
      t: translator("en_US"),
      triggerClass: shown[0].className.replace(/ history-row$/, ""),
      actionsHtml: shown[0].querySelector(".history-row-actions")!.innerHTML,
      hiddenTagIds: [],
      keepSyncBadges: true,
      knownTags: new Set<string>(),
    };
    const early = earlyImageRows(document, items.slice(0, count), pageOf(items).displayIndices, parts)!;
    expect(early.map((row) => row.dataset.recordId)).toEqual(shown.map((row) => row.dataset.recordId));
    for (const [i, row] of early.entries()) {
      const a = row.cloneNode(true) as HTMLElement;
      const b = shown[i].cloneNode(true) as HTMLElement;
      a.normalize();
      b.normalize();
      expect(a.outerHTML, `row ${i}`).toBe(b.outerHTML);
    }
    expect(sameRows(early, document)).toBe(true);

    // Kept without a row or a record's text; drawn again for the same key only.
    expect(keepFirstScreen(document, "key-1")).toBe(true);
    const kept = localStorage.getItem("tessmark.firstScreen")!;
    for (const item of items) expect(kept).not.toContain(`"${item.id}"`);
    expect(kept).not.toContain("text 0");
    expect(keepFirstScreen(document, "key-1")).toBe(false);
    expect(drawEarlyScreen(document, "key-2", SETTINGS)).toBeNull();
  });

  it.each([
    ["a private record tagged private", { tagIds: ["system:private"] }],
    ["a record the clipboard collected", { clipboardCollected: true }],
    ["a record received from the group", { lanSyncReceived: true }],
    ["a restored record", { restoredAt: AT }],
    ["a record with a tag of the catalogue", { tagIds: ["catalogued"] }],
  ])("are not drawn when the first pass holds %s", async (_name, extra) => {
    const count = firstRowsCount();
    const items = Array.from({ length: count }, (_, i) => record(i, i === 2 ? extra : {}));
    const shown = await firstRender(items);
    const parts = { t: translator("en_US"), triggerClass: "", actionsHtml: "", hiddenTagIds: [], keepSyncBadges: true, knownTags: new Set(["catalogued"]) };
    expect(earlyImageRows(document, items, null, parts)).toBeNull();
    expect(earlyImageRows(document, items.filter((_, i) => i !== 2), null, parts)).not.toBeNull();
    expect(shown).toHaveLength(count);
  });

  it("draws the kept frame with the new page's rows over the root, takes no input, and goes", async () => {
    const count = firstRowsCount();
    const before = Array.from({ length: count + 1 }, (_, i) => record(i));
    await firstRender(before);
    expect(keepFirstScreen(document, "key")).toBe(true);
    act(() => root.unmount());
    document.body.replaceChildren();
    document.head.querySelectorAll("style").forEach((style) => style.remove());

    // The next start: the newest record was deleted meanwhile; its row is not drawn.
    dropFirstImagePage();
    backEnd.handlers.query_active_history = () => pageOf(before.slice(1));
    await askFirstImagePage();
    const screen = drawEarlyScreen(document, "key", SETTINGS)!;
    expect(screen).not.toBeNull();
    const overlay = document.querySelector<HTMLElement>(".early-screen")!;
    expect(overlay.hasAttribute("inert")).toBe(true);
    expect(screen.rows.map((row) => row.dataset.recordId)).toEqual(before.slice(1, count + 1).map((item) => item.id));
    // Drawn without the marks a script finds a record's row by.
    expect(overlay.querySelectorAll(".history-row")).toHaveLength(count);
    expect(overlay.querySelector("[data-record-id], [data-history-row], [data-record-card]")).toBeNull();
    expect(overlay.querySelector(".history-view.image-history")).not.toBeNull();
    screen.remove();
    expect(document.querySelector(".early-screen")).toBeNull();

    // Too few rows for the first pass: nothing is drawn.
    dropFirstImagePage();
    backEnd.handlers.query_active_history = () => ({ items: before.slice(0, count - 1), nextCursor: null, total: count - 1 });
    await askFirstImagePage();
    expect(drawEarlyScreen(document, "key", SETTINGS)).toBeNull();
  });

  it.each([
    ["a record's id outside the list", '<div data-record-id="o1">x</div>'],
    ["a typed value", '<input value="typed">'],
    ["a password field", '<input type="password">'],
    ["a record's text", "<p>text 1</p>"],
    ["an image of this session", '<img src="blob:tessmark://localhost/1">'],
  ])("keeps no frame holding %s", async (_name, html) => {
    await firstRender(Array.from({ length: firstRowsCount() + 1 }, (_, i) => record(i)));
    const extra = document.createElement("div");
    extra.innerHTML = html;
    host.querySelector(".image-history")!.append(extra);
    expect(keepFirstScreen(document, "key")).toBe(false);
    expect(localStorage.getItem("tessmark.firstScreen")).toBeNull();
    extra.remove();
    expect(keepFirstScreen(document, "key")).toBe(true);
  });

  it("links the kept frame's stylesheets at the next start of the same build only, in their order, once", async () => {
    const link = (href: string, own?: boolean) => {
      const node = document.createElement("link");
      node.rel = "stylesheet";
      node.href = href;
      if (own) node.dataset.componentStyles = "";
      document.head.append(node);
      return node;
    };
    const sheets = () => [...document.head.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].map((node) => new URL(node.href).pathname);
    const script = document.createElement("script");
    script.type = "module";
    script.src = "/assets/index-1.js";
    document.head.append(script);
    const added = [link("/assets/page.css"), link("/assets/library.css", true), link("/assets/list.css"), link("/assets/app.css")];
    await firstRender(Array.from({ length: firstRowsCount() + 1 }, (_, i) => record(i)));
    expect(keepFirstScreen(document, "key")).toBe(true);
    for (const node of added.slice(1)) node.remove();

    // The next start: the page's own sheet is linked already; the library's has its own loader.
    expect(linkKeptStyles(document).kept).toBe(true);
    expect(sheets()).toEqual(["/assets/page.css", "/assets/list.css", "/assets/app.css"]);
    document.head.querySelectorAll('link[href$="list.css"], link[href$="app.css"]').forEach((node) => node.remove());
    // Another build's frame: its sheets are not this build's.
    script.src = "/assets/index-2.js";
    expect(linkKeptStyles(document).kept).toBe(false);
    expect(sheets()).toEqual(["/assets/page.css"]);
    script.remove();
    added[0].remove();
  });
});
