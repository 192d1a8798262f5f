// The main window's first screen drawn before its first render, when the window opens on the image
// history: the frame as the last start's first render drew it (kept without its rows, for the same
// build, window size, language, settings and preferences) with this start's first rows built from
// the page just read (earlyRows.ts). It takes no input, and goes at the first render's commit,
// which draws the same. Nothing of a record is kept: the list's rows are taken out of the kept
// frame, and a frame holding any other record mark, a record's text, a typed value or an image
// of this session is not kept.
import type { AppSettings } from "../../app-settings/normalize";
import { documentLanguage } from "../../i18n/document";
import { translator } from "../../i18n/catalogue";
import { preferencesSnapshot } from "../../workspace-preferences/contentPreferences";
import { peekSettledFirstImagePage } from "./pageAnswer";
import { earlyImageRows } from "./earlyRows";
import { mainScript, readKept, STORE_KEY, stylesheetLinks, type KeptScreen } from "./keptScreen";
import { firstRowsCount, historyRowClass, ROW_CLASS } from "./rowParts";

const LIST = `.image-history .history-list`;
// The attributes pages and scripts find a record's row by; the early rows are drawn without them.
const ROW_MARKS = ["data-history-row", "data-record-card", "data-record-id"];

export interface EarlyScreen {
  /** The rows as built, before the marks were taken off the ones drawn. */
  rows: HTMLElement[];
  remove: () => void;
}

/** What the window's first render depends on besides the records, read just before it. */
export function firstScreenKey(doc: Document, settings: AppSettings): string {
  return JSON.stringify({
    script: mainScript(doc),
    size: [window.innerWidth, window.innerHeight, window.devicePixelRatio],
    attributes: attributesOf(doc.documentElement),
    settings,
    preferences: preferencesSnapshot(),
  });
}

/**
 * Draws the kept frame with the early first page's first rows over the empty root; null (nothing
 * drawn) when no frame was kept for `key`, the page has not come or holds fewer rows than the
 * first pass, or a row needs more than a first render shows.
 */
export function drawEarlyScreen(doc: Document, key: string, settings: AppSettings): EarlyScreen | null {
  const kept = readKept();
  const page = peekSettledFirstImagePage();
  const count = firstRowsCount();
  if (!kept || kept.key !== key || !page || page.items.length < count) return null;
  const rows = earlyImageRows(doc, page.items.slice(0, count), page.displayIndices, {
    t: translator(documentLanguage(doc)),
    triggerClass: kept.triggerClass,
    actionsHtml: kept.actionsHtml,
    hiddenTagIds: settings.hidden_tag_ids ?? [],
    keepSyncBadges: settings.lan_sync_keep_received_badges !== false,
    // No view has read the tag catalogue before the window's first render.
    knownTags: new Set(),
  });
  if (!rows) return null;
  const screen = doc.createElement("div");
  screen.className = "early-screen";
  screen.setAttribute("inert", "");
  screen.setAttribute("aria-hidden", "true");
  screen.innerHTML = kept.html;
  const list = screen.querySelector(LIST);
  if (!list) return null;
  // Drawn without the marks scripts find a record's row by: nothing reaches these rows.
  list.append(...rows.map(unmarked));
  const styles = kept.styles.map((text) => {
    const style = doc.createElement("style");
    style.textContent = text;
    return style;
  });
  doc.head.prepend(...styles);
  for (const [name, value] of Object.entries(kept.attributes)) doc.documentElement.setAttribute(name, value);
  doc.body.append(screen);
  return {
    rows,
    remove: () => {
      screen.remove();
      for (const style of styles) style.remove();
    },
  };
}

/** Whether the first render's rows are the early ones, node for node. */
export function sameRows(early: readonly HTMLElement[], doc: Document): boolean {
  const shown = rowsOf(doc.getElementById("root"));
  return shown.length === early.length && early.every((row, i) => normalized(row).isEqualNode(normalized(shown[i])));
}

/**
 * Keeps the frame of the first render just committed, without its rows, for the next start under
 * `key`; only a first render that drew the first pass of the page's rows and nothing else in the
 * list. Returns whether the frame differs from the one kept before.
 */
export function keepFirstScreen(doc: Document, key: string): boolean {
  const root = doc.getElementById("root");
  const list = root?.querySelector(LIST);
  const rows = rowsOf(root);
  if (!root || !list || rows.length !== firstRowsCount() || list.children.length !== rows.length) return false;
  const own = historyRowClass({});
  const rowClass = rows[0].className;
  if (!rowClass.endsWith(` ${own}`)) return false;
  const frame = root.cloneNode(true) as HTMLElement;
  frame.querySelector(LIST)?.replaceChildren();
  if (frame.querySelector("[data-record-id]") || holdsTypedValue(frame) || frame.innerHTML.includes("blob:")) return false;
  // A record's text shown elsewhere on the screen (its summary pieces are the row's spans).
  const frameText = frame.textContent ?? "";
  const texts = rows.map((row) => [...row.querySelectorAll(`.${ROW_CLASS.summary} > span`)].map((piece) => piece.textContent ?? "").join(""));
  if (texts.some((text) => text.trim() !== "" && frameText.includes(text))) return false;
  const kept: KeptScreen = {
    key,
    script: mainScript(doc),
    html: frame.innerHTML,
    styles: [...doc.head.querySelectorAll("style[data-css-hash]")].map((style) => style.textContent ?? ""),
    links: stylesheetLinks(doc),
    attributes: attributesOf(doc.documentElement),
    triggerClass: rowClass.slice(0, -own.length - 1),
    actionsHtml: rows[0].querySelector(`.${ROW_CLASS.actions}`)?.innerHTML ?? "",
  };
  const before = readKept();
  const differs = !before || before.key !== key || before.html !== kept.html;
  if (differs || before.actionsHtml !== kept.actionsHtml || before.triggerClass !== kept.triggerClass || before.styles.join() !== kept.styles.join() || String(before.links) !== String(kept.links)) {
    try {
      localStorage.setItem(STORE_KEY, JSON.stringify(kept));
    } catch {
      // No storage: the next start waits for its first render.
    }
  }
  return differs;
}

function unmarked(row: HTMLElement): HTMLElement {
  const copy = row.cloneNode(true) as HTMLElement;
  for (const name of ROW_MARKS) copy.removeAttribute(name);
  return copy;
}

function rowsOf(root: Element | null): HTMLElement[] {
  return [...(root?.querySelector(LIST)?.querySelectorAll<HTMLElement>(`:scope > .${ROW_CLASS.row}[data-record-id]`) ?? [])];
}

function normalized(node: Node): Node {
  const copy = node.cloneNode(true);
  copy.normalize();
  return copy;
}

function holdsTypedValue(frame: Element): boolean {
  return [...frame.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("input, textarea")].some((field) => {
    if (field.type === "password") return true;
    if (field.type === "checkbox" || field.type === "radio") return false;
    return (field.getAttribute("value") ?? "") !== "" || (field.textContent ?? "") !== "";
  });
}

function attributesOf(element: Element): Record<string, string> {
  return Object.fromEntries([...element.attributes].map((attribute) => [attribute.name, attribute.value]));
}
