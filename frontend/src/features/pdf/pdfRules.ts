// The workspace's rules that need no window: suspect pages, the bookmark tree from levels,
// the project label and the text shown for a failed open.
import type { PdfBookmark, PdfPageState, PdfProjectListItem, PreprocessOptions } from "./api";

export const SUSPECT_CHARS = 20;

/** Failed, or done, unverified and shorter than 20 characters. */
export function isSuspect(state: PdfPageState | undefined): boolean {
  if (!state) return false;
  if (state.status === "failed") return true;
  return state.status === "done" && !state.verified && state.char_count < SUSPECT_CHARS;
}

export interface BookmarkNode {
  key: string;
  title: string;
  page_index: number;
  children: BookmarkNode[];
}

/** An item belongs under the nearest earlier item of a lower level. */
export function bookmarkTree(marks: readonly PdfBookmark[], untitled: (page: number) => string): BookmarkNode[] {
  const roots: BookmarkNode[] = [];
  const stack: Array<{ level: number; node: BookmarkNode }> = [];
  marks.forEach((mark, i) => {
    const node: BookmarkNode = { key: `b${i}`, title: mark.title || untitled(mark.page_index + 1), page_index: mark.page_index, children: [] };
    while (stack.length > 0 && stack[stack.length - 1].level >= mark.level) stack.pop();
    (stack.length > 0 ? stack[stack.length - 1].node.children : roots).push(node);
    stack.push({ level: mark.level, node });
  });
  return roots;
}

export function projectLabel(p: PdfProjectListItem): string {
  const name = p.title || p.source_path.split(/[\\/]/).pop() || p.project_id;
  return `${name} (${p.done_count}/${p.page_count})`;
}

export type OpenFailure = { kind: "password" | "format" | "other"; detail: string };

/** Cut to 200 characters with white space collapsed; the two codes the back end names. */
export function openFailure(message: string): OpenFailure {
  const detail = message.replace(/\s+/g, " ").trim().slice(0, 200);
  if (message.includes("PasswordError")) return { kind: "password", detail };
  if (message.includes("FormatError")) return { kind: "format", detail };
  return { kind: "other", detail };
}

/** Splits a line into plain and highlighted parts by UTF-16 ranges [start, end). */
export function highlightParts(text: string, ranges: ReadonlyArray<readonly [number, number]>): Array<{ text: string; hit: boolean }> {
  const parts: Array<{ text: string; hit: boolean }> = [];
  let at = 0;
  for (const [start, end] of ranges) {
    if (start > at) parts.push({ text: text.slice(at, start), hit: false });
    parts.push({ text: text.slice(start, end), hit: true });
    at = end;
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

/** The settings' preprocess switches when at least one is on; none otherwise. */
export function activePreprocess(value: unknown): PreprocessOptions | null {
  const v = (value ?? {}) as Partial<Record<keyof PreprocessOptions, unknown>>;
  const options: PreprocessOptions = {
    grayscale: v.grayscale === true,
    binarize: v.binarize === true,
    adaptive_threshold: v.adaptive_threshold === true,
    denoise: v.denoise === true,
    contrast: v.contrast === true,
  };
  return Object.values(options).some(Boolean) ? options : null;
}

/** "1,3,5-8,12" as 0-based pages: ranges clamped to 1 … count; reversed ranges and other parts select nothing. */
export function pagesFromExpression(expression: string, pageCount: number): number[] {
  const pages = new Set<number>();
  for (const part of expression.split(/[,，]/)) {
    const m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
    if (!m) continue;
    const from = Number(m[1]);
    const to = m[2] === undefined ? from : Number(m[2]);
    if (to < from) continue;
    for (let p = Math.max(1, from); p <= Math.min(pageCount, to); p += 1) pages.add(p - 1);
  }
  return [...pages].sort((a, b) => a - b);
}

/**
 * The rows [from, to) of a list of equal-height rows that a viewport scrolled to `scrollTop`
 * shows, widened by `overscan` rows each way so short scrolls never show a gap.
 */
export function visibleRows(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 6): { from: number; to: number } {
  if (count <= 0 || rowHeight <= 0) return { from: 0, to: 0 };
  // A position past the end (the list just shrank) shows the last rows, not a blank list.
  const top = Math.min(Math.max(0, scrollTop), Math.max(0, count * rowHeight - viewport));
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil((top + Math.max(0, viewport)) / rowHeight);
  const from = Math.min(count, Math.max(0, first - overscan));
  return { from, to: Math.min(count, Math.max(from, last + overscan)) };
}

/** The scrollTop that brings row `index` fully into view, or null when it already is. */
export function scrollToShow(index: number, scrollTop: number, viewport: number, rowHeight: number): number | null {
  const top = index * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewport) return Math.max(0, top + rowHeight - viewport);
  return null;
}

/** The export choices kept between exports (the `pdf_export_preset` setting). */
export interface ExportPreset {
  format: "txt" | "md" | "pdf_text" | "pdf_searchable";
  range: "all" | "verified" | "custom";
  page_number: "none" | "visible";
  page_start: number;
  roman_prefix: number;
  bookmarks: boolean;
  image_dpi: number;
}
export const EXPORT_PRESET_DEFAULT: ExportPreset = { format: "pdf_text", range: "all", page_number: "visible", page_start: 1, roman_prefix: 0, bookmarks: true, image_dpi: 200 };

/** The stored preset with every unusable field at its default. */
export function readExportPreset(raw: unknown): ExportPreset {
  const v = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const d = EXPORT_PRESET_DEFAULT;
  const pick = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);
  const whole = (value: unknown, min: number, fallback: number) => (Number.isInteger(value) && (value as number) >= min ? (value as number) : fallback);
  return {
    format: pick(v.format, ["txt", "md", "pdf_text", "pdf_searchable"] as const, d.format),
    range: pick(v.range, ["all", "verified", "custom"] as const, d.range),
    page_number: pick(v.page_number, ["none", "visible"] as const, d.page_number),
    page_start: whole(v.page_start, 1, d.page_start),
    roman_prefix: whole(v.roman_prefix, 0, d.roman_prefix),
    bookmarks: typeof v.bookmarks === "boolean" ? v.bookmarks : d.bookmarks,
    image_dpi: whole(v.image_dpi, 72, d.image_dpi),
  };
}

type ExportPageState = { verified: boolean; status: string; has_text?: boolean };
const hasText = (s: ExportPageState | undefined) => !!s && (s.has_text ?? s.status === "done");

/** The pages the back end would export for a range: those with recognised text. */
export function exportablePages(range: ExportPreset["range"], states: Record<string, ExportPageState>, pageCount: number, checked: Iterable<number>): number[] {
  const pool = range === "custom" ? [...checked] : Array.from({ length: pageCount }, (_, i) => i);
  return [...new Set(pool)]
    .filter((p) => p < pageCount && hasText(states[String(p)]) && (range !== "verified" || states[String(p)]?.verified))
    .sort((a, b) => a - b);
}

/** The range a dialog opens with: checked pages first, else the preset's when it still applies. */
export function openingRange(preset: ExportPreset["range"], hasChecked: boolean, hasVerified: boolean): ExportPreset["range"] {
  if (hasChecked) return "custom";
  if ((preset === "verified" && !hasVerified) || preset === "custom") return "all";
  return preset;
}

/** The file name the save dialog proposes: the project's title without ".pdf", else the file's name. */
export function proposedExportName(title: string | null, sourcePath: string | undefined, extension: string): string {
  const fromTitle = (title ?? "").trim().replace(/\.pdf$/i, "").trim();
  const fromFile = (sourcePath ?? "").split("/").pop()?.replace(/\.pdf$/i, "") ?? "";
  return `${fromTitle || fromFile || "export"}.${extension}`;
}
