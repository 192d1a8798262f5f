// The annotation editor's rules without the canvas: the stored document's shape, the
// preferences, the canvas limits and growth padding, the output rectangle and the edit history.

export const MAX_SIDE = 32768;
export const MAX_AREA = 67108864;
export const HISTORY_LIMIT = 60;
export const OUTPUT_MARGIN = 24;
export const LOAD_TIMEOUT_MS = 15000;
export const PREFERENCES_KEY = "tessmark.annotation.preferences.v1";
export const COLOR_PRESETS = ["#ff4d4f", "#fa8c16", "#fadb14", "#52c41a", "#13c2c2", "#1677ff", "#722ed1", "#262626"];

export interface AnnotationDocument {
  schemaVersion: 1;
  fabricVersion: string;
  artboardWidth: number;
  artboardHeight: number;
  sourceLeft: number;
  sourceTop: number;
  objects: unknown[];
}

/** A stored document the editor can resume, or null (the editor then starts on the plain image). */
export function readDocument(value: unknown): AnnotationDocument | null {
  if (!value || typeof value !== "object") return null;
  const d = value as Record<string, unknown>;
  const finite = (k: string) => typeof d[k] === "number" && Number.isFinite(d[k]);
  if (d.schemaVersion !== 1 || !Array.isArray(d.objects)) return null;
  if (!["artboardWidth", "artboardHeight", "sourceLeft", "sourceTop"].every(finite)) return null;
  return d as unknown as AnnotationDocument;
}

export type Tool = "select" | "text" | "letter" | "arrow" | "callout" | "pen" | "mosaic";
export const TOOLS: Tool[] = ["select", "text", "letter", "arrow", "callout", "pen", "mosaic"];
export const TOOL_KEYS: Record<string, Tool> = { v: "select", t: "text", s: "letter", a: "arrow", l: "callout", b: "pen", m: "mosaic" };

export interface Preferences {
  tool: Tool;
  color: string;
  strokeWidth: number;
  letterFontSize: number;
  calloutShape: "rectangle" | "ellipse";
  mosaicBrushSize: number;
  mosaicBlockSize: number;
  autoCrop: boolean;
  copyAction: "copy-image" | "copy-path" | "copy-original-path";
}

export const DEFAULT_PREFERENCES: Preferences = {
  tool: "select",
  color: "#ff4d4f",
  strokeWidth: 2,
  letterFontSize: 32,
  calloutShape: "rectangle",
  mosaicBrushSize: 48,
  mosaicBlockSize: 12,
  autoCrop: true,
  copyAction: "copy-path",
};

const stepped = (v: unknown, min: number, max: number, step: number) =>
  typeof v === "number" && Number.isInteger(v) && v >= min && v <= max && (v - min) % step === 0;

/** Every field falls back to its default on its own when missing or invalid. */
export function readPreferences(raw: unknown): Preferences {
  const p = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const d = DEFAULT_PREFERENCES;
  const color = typeof p.color === "string" && /^#[0-9a-fA-F]{6}$/.test(p.color) ? p.color.toLowerCase() : d.color;
  return {
    tool: TOOLS.includes(p.tool as Tool) ? (p.tool as Tool) : d.tool,
    color,
    strokeWidth: stepped(p.strokeWidth, 2, 24, 1) ? (p.strokeWidth as number) : d.strokeWidth,
    letterFontSize: stepped(p.letterFontSize, 12, 144, 1) ? Math.min(p.letterFontSize as number, 100) : d.letterFontSize,
    calloutShape: p.calloutShape === "ellipse" || p.calloutShape === "rectangle" ? p.calloutShape : d.calloutShape,
    mosaicBrushSize: stepped(p.mosaicBrushSize, 24, 160, 4) ? (p.mosaicBrushSize as number) : d.mosaicBrushSize,
    mosaicBlockSize: stepped(p.mosaicBlockSize, 6, 32, 2) ? (p.mosaicBlockSize as number) : d.mosaicBlockSize,
    autoCrop: typeof p.autoCrop === "boolean" ? p.autoCrop : d.autoCrop,
    copyAction: ["copy-image", "copy-path", "copy-original-path"].includes(p.copyAction as string) ? (p.copyAction as Preferences["copyAction"]) : d.copyAction,
  };
}

export function loadPreferences(): Preferences {
  try {
    return readPreferences(JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? "null"));
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
}

export function storePreferences(p: Preferences): void {
  try {
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify(p));
  } catch {
    // A full or missing storage keeps the defaults next time.
  }
}

export function withinLimits(width: number, height: number): boolean {
  return width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE && width * height <= MAX_AREA;
}

/** Space around the image that drawing may grow into. */
export function growthPadding(width: number, height: number): number {
  return Math.min(72, Math.max(24, Math.round(0.12 * Math.min(width, height))));
}

export function textFontSize(width: number, height: number): number {
  return Math.min(72, Math.max(24, Math.round(0.045 * Math.min(width, height))));
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * What is exported: the image plus the visible objects, with a margin only on the sides where
 * objects reach beyond the image. Mosaic strokes never extend it.
 */
export function outputRect(image: Box, objects: readonly Box[]): Box {
  let left = image.left, top = image.top, right = image.left + image.width, bottom = image.top + image.height;
  const ir = right, ib = bottom, il = left, it = top;
  for (const o of objects) {
    left = Math.min(left, o.left);
    top = Math.min(top, o.top);
    right = Math.max(right, o.left + o.width);
    bottom = Math.max(bottom, o.top + o.height);
  }
  if (left < il) left -= OUTPUT_MARGIN;
  if (top < it) top -= OUTPUT_MARGIN;
  if (right > ir) right += OUTPUT_MARGIN;
  if (bottom > ib) bottom += OUTPUT_MARGIN;
  left = Math.floor(left);
  top = Math.floor(top);
  return { left, top, width: Math.ceil(right) - left, height: Math.ceil(bottom) - top };
}

const unionOf = (boxes: readonly Box[]) => {
  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
  for (const b of boxes) {
    left = Math.min(left, b.left);
    top = Math.min(top, b.top);
    right = Math.max(right, b.left + b.width);
    bottom = Math.max(bottom, b.top + b.height);
  }
  return { left, top, right, bottom };
};

const boardOf = (left: number, top: number, right: number, bottom: number): Box => {
  const l = Math.floor(left), t = Math.floor(top);
  return { left: l, top: t, width: Math.ceil(right) - l, height: Math.ceil(bottom) - t };
};

/**
 * The board after drawing reached beyond it: on each side an object passes, the board takes the
 * object plus `pad`; it never shrinks. Null when that board would pass the limits (the drawing is
 * refused then). Boxes are in board coordinates (the board's own corner at 0, 0).
 */
export function grownBoard(board: Box, objects: readonly Box[], pad: number): Box | null {
  const reach = unionOf(objects);
  const left = reach.left < board.left ? reach.left - pad : board.left;
  const top = reach.top < board.top ? reach.top - pad : board.top;
  const right = reach.right > board.left + board.width ? reach.right + pad : board.left + board.width;
  const bottom = reach.bottom > board.top + board.height ? reach.bottom + pad : board.top + board.height;
  const next = boardOf(left, top, right, bottom);
  return withinLimits(next.width, next.height) ? next : null;
}

/**
 * The trimmed board: the image and the objects that extend the output, with the growth padding
 * on every side, the padding reduced step by step while the limits would be passed. Null when
 * even without padding it would pass them.
 */
export function trimmedBoard(image: Box, objects: readonly Box[]): Box | null {
  const reach = unionOf([image, ...objects]);
  for (let pad = growthPadding(image.width, image.height); pad >= 0; pad -= 1) {
    const next = boardOf(reach.left - pad, reach.top - pad, reach.right + pad, reach.bottom + pad);
    if (withinLimits(next.width, next.height)) return next;
  }
  return null;
}

/** "A" for 0 … "Z" for 25; null after Z. */
export function letterAt(index: number): string | null {
  return index >= 0 && index < 26 ? String.fromCharCode(65 + index) : null;
}

export interface Snapshot {
  json: string;
  width: number;
  height: number;
  nextLetter: number;
  /** Where the image sits on the board, which moves under it as it grows and trims (absent: where it is). */
  sourceLeft?: number;
  sourceTop?: number;
}

/** Undo and redo over canvas snapshots; a new step drops the redo tail and the oldest beyond the limit. */
export class EditHistory {
  private steps: Snapshot[] = [];
  private at = -1;

  reset(first: Snapshot): void {
    this.steps = [first];
    this.at = 0;
  }
  push(step: Snapshot): void {
    this.steps = this.steps.slice(0, this.at + 1);
    this.steps.push(step);
    if (this.steps.length > HISTORY_LIMIT) this.steps.shift();
    this.at = this.steps.length - 1;
  }
  current(): Snapshot | null {
    return this.steps[this.at] ?? null;
  }
  undo(): Snapshot | null {
    if (this.at <= 0) return null;
    this.at -= 1;
    return this.steps[this.at];
  }
  redo(): Snapshot | null {
    if (this.at >= this.steps.length - 1) return null;
    this.at += 1;
    return this.steps[this.at];
  }
}

export const snapshotKey = (s: Snapshot) => `${s.width}x${s.height}:${s.json}`;

/** "annotation-YYYYMMDD-HHMMSS.png" in local time. */
export function renderFileName(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `annotation-${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.png`;
}
