// What the content input accepts: pasted or dropped text that names files, image files by type
// or extension, and the limits of one operation. Pure rules, shared by the panes and their tests.

export const PATH_LIMIT = 100;
export const IMAGE_COUNT_LIMIT = 100;
export const IMAGE_TOTAL_LIMIT_BYTES = 536870912;
export const IMAGE_FILE_LIMIT_BYTES = 100663296;

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff", "avif", "heic", "ico", "svg"]);
// What the image import can save: the first image of PNG, JPEG, BMP and TIFF files.
const IMPORT_TYPES = new Set(["image/png", "image/jpeg", "image/bmp", "image/x-ms-bmp", "image/tiff"]);
const IMPORT_EXTENSIONS = new Set(["png", "jpg", "jpeg", "bmp", "tif", "tiff"]);

export interface FileFacts {
  name: string;
  type: string;
  size: number;
}

const extension = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
};

/** An image for drops and file choosers: an image MIME type or an image extension. */
export function isImageFile(file: Pick<FileFacts, "name" | "type">): boolean {
  return file.type.toLowerCase().startsWith("image/") || IMAGE_EXTENSIONS.has(extension(file.name));
}

export type ImportRefusal = "IMAGE_IMPORT_EMPTY" | "IMAGE_IMPORT_TOO_LARGE" | "IMAGE_IMPORT_UNSUPPORTED";

/** Why one file cannot be imported, or null when it may be saved. */
export function importRefusal(file: FileFacts): ImportRefusal | null {
  if (file.size <= 0) return "IMAGE_IMPORT_EMPTY";
  if (file.size > IMAGE_FILE_LIMIT_BYTES) return "IMAGE_IMPORT_TOO_LARGE";
  if (!IMPORT_TYPES.has(file.type.toLowerCase()) && !IMPORT_EXTENSIONS.has(extension(file.name))) return "IMAGE_IMPORT_UNSUPPORTED";
  return null;
}

/** Refusal of a whole set of images: too many files, or too many bytes together. */
export function importSetRefusal(files: readonly Pick<FileFacts, "size">[]): "IMAGE_IMPORT_TOO_MANY" | "IMAGE_IMPORT_TOTAL_TOO_LARGE" | null {
  if (files.length > IMAGE_COUNT_LIMIT) return "IMAGE_IMPORT_TOO_MANY";
  const total = files.reduce((sum, f) => sum + f.size, 0);
  return total > IMAGE_TOTAL_LIMIT_BYTES ? "IMAGE_IMPORT_TOTAL_TOO_LARGE" : null;
}

/** A file URL as a local path: no query, fragment or credentials; only this machine's host. */
export function fileUrlToPath(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "file:" || url.search || url.hash || url.username || url.password) return null;
  if (url.hostname && url.hostname.toLowerCase() !== "localhost") return null;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
  return path.startsWith("/") && !path.includes("\0") ? path : null;
}

/**
 * Text that names files: up to 100 non-empty trimmed lines, each an absolute path (optionally in
 * quotes) or a file URL, none holding NUL. Null when the text is something else.
 */
export function pathLines(text: string): string[] | null {
  const lines = text.split(/\r\n|\r|\n/).map((l) => l.trim()).filter((l) => l.length > 0);
  if (lines.length === 0 || lines.length > PATH_LIMIT) return null;
  const paths: string[] = [];
  for (const line of lines) {
    const unquoted = line.length >= 2 && ((line.startsWith('"') && line.endsWith('"')) || (line.startsWith("'") && line.endsWith("'"))) ? line.slice(1, -1) : line;
    const path = /^file:/i.test(unquoted) ? fileUrlToPath(unquoted) : unquoted;
    if (!path || !path.startsWith("/") || path.includes("\0")) return null;
    paths.push(path);
  }
  return paths;
}

/** A clipboard read error that only means there was nothing of that kind. */
export function isEmptyClipboardError(message: string): boolean {
  return /requested format.*not available|clipboard.*(?:empty|no text)/i.test(message);
}

/** Runs `check` over the items with at most `limit` running at once; answers in input order. */
export async function mapLimited<T, R>(items: readonly T[], limit: number, check: (item: T) => Promise<R>): Promise<R[]> {
  const results: R[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await check(items[index]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

/** The key of a shortcut's selection error, from the markers the back end puts in its texts. */
const SELECTION_ERRORS: Array<[string, string]> = [
  ["__SELECTION_ACCESSIBILITY__", "shortcut_selection_accessibility"],
  ["__SELECTION_FOCUS_CHANGED__", "shortcut_selection_focus_changed"],
  ["__SELECTION_COPY_UNAVAILABLE__", "shortcut_selection_unavailable"],
  ["__SELECTION_CLIPBOARD_CHANGED__", "shortcut_selection_clipboard_changed"],
  ["__SELECTION_KEYS_HELD__", "shortcut_selection_keys_held"],
  ["__SELECTION_BUSY__", "shortcut_selection_busy"],
  ["__SELECTION_UNSUPPORTED__", "shortcut_selection_unsupported"],
];
export function selectionErrorKey(message: string): string | null {
  for (const [marker, key] of SELECTION_ERRORS) if (message.includes(marker)) return key;
  return null;
}
