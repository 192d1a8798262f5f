// Local OCR text assembly: the built-in engine answers boxes with text; this turns them into the
// text the user reads and copies, in the reading order and format the OCR settings choose. Long
// images recognised slice by slice are put back together first. Model servers write their own text.

export type ReadingOrder = "single_column" | "multi_column";
export type TextFormat = "lines" | "paragraphs" | "single_line" | "indented";
const READING_ORDERS: readonly ReadingOrder[] = ["single_column", "multi_column"];
const TEXT_FORMATS: readonly TextFormat[] = ["lines", "paragraphs", "single_line", "indented"];

/** The layout the settings ask of the built-in engine's text; an unknown value gets the default. */
export function localOcrLayout(settings: { local_ocr_reading_order: unknown; local_ocr_text_format: unknown }): { readingOrder: ReadingOrder; textFormat: TextFormat } {
  const order = READING_ORDERS.find((o) => o === settings.local_ocr_reading_order) ?? "single_column";
  const format = TEXT_FORMATS.find((f) => f === settings.local_ocr_text_format) ?? "lines";
  return { readingOrder: order, textFormat: format };
}

/** One recognised block: its text and the four corners of its box, in image pixels. */
export interface OcrBlock {
  text: string;
  quad: ReadonlyArray<ReadonlyArray<number>>;
}

/** A slice of a long image and the blocks recognised in it (coordinates inside the slice). */
export interface OcrSlice {
  startY: number;
  height: number;
  blocks: OcrBlock[];
}

export const INVALID_COORDINATES = "Local OCR returned invalid text coordinates";

interface Box {
  text: string;
  left: number;
  right: number;
  top: number;
  bottom: number;
}

interface Line extends Box {
  parts: Box[];
}

const height = (box: Box) => box.bottom - box.top;
const centreY = (box: Box) => (box.top + box.bottom) / 2;

const WIDE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303F\uFF01-\uFF60]/u;
const NO_SPACE_AFTER = new Set(["(", "[", "{", "“", "‘"]);
const NO_SPACE_BEFORE = new Set([",", ".", ";", ":", "!", "?", "%", ")", "]", "}", "”", "’"]);
const WHITESPACE = /^\s$/u;

function isWide(char: string): boolean {
  return WIDE.test(char);
}

function firstChar(text: string): string {
  const cp = text.codePointAt(0);
  return cp === undefined ? "" : String.fromCodePoint(cp);
}

function lastChar(text: string): string {
  const last = text.charCodeAt(text.length - 1);
  // A trailing low surrogate belongs to the pair before it.
  if (last >= 0xdc00 && last <= 0xdfff && text.length >= 2) return text.slice(-2);
  return text.slice(-1);
}

/** Joins two pieces of text, with one space only between two non-wide words. */
export function joinText(a: string, b: string): string {
  if (!a || !b) return a + b;
  const end = lastChar(a);
  const start = firstChar(b);
  const spaced =
    !isWide(end) &&
    !isWide(start) &&
    !WHITESPACE.test(end) &&
    !NO_SPACE_AFTER.has(end) &&
    !WHITESPACE.test(start) &&
    !NO_SPACE_BEFORE.has(start);
  return spaced ? `${a} ${b}` : a + b;
}

/** The element at floor(n / 2) of the sorted values (the upper middle for an even count). */
export function median(values: number[]): number {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

function toBox(block: OcrBlock): Box {
  const xs: number[] = [];
  const ys: number[] = [];
  for (const point of block.quad ?? []) {
    xs.push(Number(point?.[0]));
    ys.push(Number(point?.[1]));
  }
  if (xs.length === 0 || [...xs, ...ys].some((v) => !Number.isFinite(v))) throw new Error(INVALID_COORDINATES);
  const box = { text: block.text.trim(), left: Math.min(...xs), right: Math.max(...xs), top: Math.min(...ys), bottom: Math.max(...ys) };
  if (!(height(box) > 0) || !(box.right > box.left)) throw new Error(INVALID_COORDINATES);
  return box;
}

function groupLines(boxes: Box[]): Line[] {
  const sorted = [...boxes].sort((a, b) => centreY(a) - centreY(b) || a.left - b.left);
  const lines: Line[] = [];
  for (const box of sorted) {
    const line = lines[lines.length - 1];
    const first = line?.parts[0];
    if (line && first && Math.abs(centreY(box) - centreY(first)) <= Math.min(height(box), height(first)) / 2) {
      line.parts.push(box);
      line.left = Math.min(line.left, box.left);
      line.right = Math.max(line.right, box.right);
      line.top = Math.min(line.top, box.top);
      line.bottom = Math.max(line.bottom, box.bottom);
    } else {
      lines.push({ ...box, parts: [box] });
    }
  }
  for (const line of lines) {
    line.parts.sort((a, b) => a.left - b.left);
    let text = line.parts[0].text;
    for (let i = 1; i < line.parts.length; i++) {
      const previous = line.parts[i - 1];
      const part = line.parts[i];
      const touching = part.left - previous.right <= 0.15 * Math.min(height(part), height(previous));
      text = touching ? text + part.text : joinText(text, part.text);
    }
    line.text = text;
  }
  return lines;
}

/** The middle of the widest gap of at least `minGap` along one axis, or null. */
function widestGap(boxes: Box[], axis: "x" | "y", minGap: number): number | null {
  const start = (b: Box) => (axis === "x" ? b.left : b.top);
  const end = (b: Box) => (axis === "x" ? b.right : b.bottom);
  const sorted = [...boxes].sort((a, b) => start(a) - start(b));
  if (sorted.length === 0) return null;
  let runningEnd = end(sorted[0]);
  let best = minGap;
  let split: number | null = null;
  for (let i = 1; i < sorted.length; i++) {
    const gap = start(sorted[i]) - runningEnd;
    if (gap >= best) {
      best = gap;
      split = runningEnd + gap / 2;
    }
    runningEnd = Math.max(runningEnd, end(sorted[i]));
  }
  return split;
}

interface Columns {
  groups: Box[][];
  columns: boolean;
}

const MAX_DEPTH = 32;

function detectColumns(boxes: Box[], depth: number): Columns {
  const single: Columns = { groups: [boxes], columns: false };
  if (boxes.length < 2 || depth >= MAX_DEPTH) return single;
  const h = median(boxes.map(height));

  const vertical = widestGap(boxes, "x", 1.5 * h);
  if (vertical !== null) {
    const left = boxes.filter((b) => b.right <= vertical);
    const right = boxes.filter((b) => b.left >= vertical);
    const overlap =
      Math.min(Math.max(...left.map((b) => b.bottom)), Math.max(...right.map((b) => b.bottom))) -
      Math.max(Math.min(...left.map((b) => b.top)), Math.min(...right.map((b) => b.top)));
    if (left.length > 0 && right.length > 0 && overlap > 0) {
      return {
        groups: [...detectColumns(left, depth + 1).groups, ...detectColumns(right, depth + 1).groups],
        columns: true,
      };
    }
  }

  // A heading above, or a footer below, that spans the columns.
  const lines = groupLines(boxes);
  for (const which of ["first", "last"] as const) {
    const line = which === "first" ? lines[0] : lines[lines.length - 1];
    const inLine = new Set(line.parts);
    const rest = boxes.filter((b) => !inLine.has(b));
    if (rest.length > 1 && widestGap(rest, "x", 1.5 * h) !== null) {
      const inner = detectColumns(rest, depth + 1);
      if (inner.columns) {
        return {
          groups: which === "first" ? [line.parts, ...inner.groups] : [...inner.groups, line.parts],
          columns: true,
        };
      }
    }
  }

  const horizontal = widestGap(boxes, "y", 0.6 * h);
  if (horizontal === null) return single;
  const above = detectColumns(
    boxes.filter((b) => b.bottom <= horizontal),
    depth + 1,
  );
  const below = detectColumns(
    boxes.filter((b) => b.top >= horizontal),
    depth + 1,
  );
  if (above.columns || below.columns) return { groups: [...above.groups, ...below.groups], columns: true };
  return single;
}

function characterWidth(boxes: Box[]): number {
  return median(
    boxes.map((box) => {
      let units = 0;
      for (const char of box.text) units += isWide(char) ? 2 : 1;
      const h = height(box);
      return Math.max(0.2 * h, Math.min(h, (box.right - box.left) / Math.max(units, 1)));
    }),
  );
}

const LIST_START = /^(?:[-*•●▪]\s*|\d+[.)、]\s*|[（(]\d+[）)]|[一二三四五六七八九十][、.])/u;
const SENTENCE_END = /[。！？.!?…][”’"'）)]*$/u;

export function isListItemStart(text: string): boolean {
  return LIST_START.test(text);
}

function formatGroup(boxes: Box[], format: TextFormat): string {
  const lines = groupLines(boxes);
  if (format === "lines") return lines.map((l) => l.text).join("\n");
  if (format === "single_line") return lines.reduce((text, l) => joinText(text, l.text), "");
  const w = characterWidth(boxes);
  const m = median(lines.map(height));
  if (format === "indented") {
    const leftmost = Math.min(...lines.map((l) => l.left));
    const out: string[] = [];
    lines.forEach((line, i) => {
      if (i > 0 && line.top - lines[i - 1].bottom > 0.9 * m) out.push("");
      let position = leftmost;
      let text = "";
      for (const part of line.parts) {
        text += " ".repeat(Math.max(0, Math.round((part.left - position) / w))) + part.text;
        position = part.right;
      }
      out.push(text);
    });
    return out.join("\n");
  }
  const rightmost = Math.max(...lines.map((l) => l.right));
  let text = lines[0].text;
  for (let i = 1; i < lines.length; i++) {
    const previous = lines[i - 1];
    const line = lines[i];
    const breaks =
      line.top - previous.bottom > 0.9 * m ||
      line.left - previous.left > 1.5 * w ||
      isListItemStart(line.text) ||
      (rightmost - previous.right > 2.5 * w && SENTENCE_END.test(previous.text));
    text = breaks ? `${text}\n\n${line.text}` : joinText(text, line.text);
  }
  return text;
}

/** The text of one local OCR result. Throws INVALID_COORDINATES for a box that cannot be placed. */
export function assembleLocalOcrText(blocks: OcrBlock[], order: ReadingOrder, format: TextFormat): string {
  const boxes = blocks.filter((b) => typeof b?.text === "string" && b.text.trim() !== "").map(toBox);
  if (boxes.length === 0) return "";
  const groups = order === "multi_column" ? detectColumns(boxes, 0).groups : [boxes];
  const texts = groups.map((group) => formatGroup(group, format));
  if (format === "single_line") return texts.reduce((text, part) => joinText(text, part), "");
  return texts.join(format === "paragraphs" ? "\n\n" : "\n");
}

/** One line of a local OCR result with its box [left, top, right, bottom] in image pixels. */
export interface OcrLine {
  text: string;
  box: [number, number, number, number];
}

/** The result's lines in reading order with their boxes, as the "lines" text format writes them. */
export function localOcrLines(blocks: OcrBlock[], order: ReadingOrder): OcrLine[] {
  const boxes = blocks.filter((b) => typeof b?.text === "string" && b.text.trim() !== "").map(toBox);
  if (boxes.length === 0) return [];
  const groups = order === "multi_column" ? detectColumns(boxes, 0).groups : [boxes];
  return groups.flatMap((group) => groupLines(group).map((l) => ({ text: l.text, box: [l.left, l.top, l.right, l.bottom] as OcrLine["box"] })));
}

/**
 * The blocks of overlapping slices in full-image coordinates, each block kept by the one slice
 * whose share of the overlaps holds its centre.
 */
export function mergeSliceBlocks(slices: OcrSlice[]): OcrBlock[] {
  const merged: OcrBlock[] = [];
  slices.forEach((slice, k) => {
    const previous = slices[k - 1];
    const next = slices[k + 1];
    const from = previous ? (slice.startY + previous.startY + previous.height) / 2 : -Infinity;
    const to = next ? (slice.startY + slice.height + next.startY) / 2 : Infinity;
    for (const block of slice.blocks) {
      const ys = (block.quad ?? []).map((p) => Number(p?.[1]));
      const centre = slice.startY + ys.reduce((s, y) => s + y, 0) / Math.max(ys.length, 1);
      if (!(centre >= from && centre < to)) continue;
      merged.push({ text: block.text, quad: block.quad.map((p) => [Number(p[0]), Number(p[1]) + slice.startY]) });
    }
  });
  return merged;
}
