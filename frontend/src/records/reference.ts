// What every content view knows about a record: its reference (kind and id), the item the back
// end answers for it, and the pure rules for labels, types, file paths and write targets.
import type { MessageKey } from "../i18n/catalogue";

export type RecordKind = "ocr" | "paste" | "path_ref";
export const CONTENT_KINDS: readonly RecordKind[] = ["ocr", "paste", "path_ref"];
/** The kinds as the file, deletion and transfer commands name them: "path" for a file reference. */
export type RecordKindName = "ocr" | "paste" | "path";
export const kindName = (kind: RecordKind): RecordKindName => (kind === "path_ref" ? "path" : kind);
/** The kinds whose records hold text of their own (a file reference holds a path). */
export type TextRecordKind = Exclude<RecordKind, "path_ref">;

export interface ContentReference {
  kind: RecordKind;
  id: string;
}

/** The fields of a record the views read; the back end sends more, kept as they come. */
export interface ContentRecord {
  id?: string;
  kind?: string;
  path?: string;
  imagePath?: string | null;
  imageAssetFilePk?: number | null;
  result?: string;
  preview?: string;
  filename?: string;
  original_path?: string;
  backup_path?: string | null;
  lanSyncReceived?: boolean;
  lanTransferReceived?: boolean;
  favoritedAt?: number | null;
  archiveMonth?: string | null;
  tagIds?: string[];
  privacyReviewPending?: boolean;
  versionCount?: number;
  exists?: boolean;
  fileStatus?: string;
  rowVersion?: number;
  timestamp?: number;
  restoredAt?: number | null;
  hasAnnotation?: boolean;
  searchNoteExcerpt?: string;
  [field: string]: unknown;
}

export interface ContentItem {
  reference: ContentReference;
  record: ContentRecord;
  groupId?: string | null;
}

export function isContentKind(value: unknown): value is RecordKind {
  return value === "ocr" || value === "paste" || value === "path_ref";
}

export function isContentReference(value: unknown): value is ContentReference {
  if (value === null || typeof value !== "object") return false;
  const { kind, id } = value as { kind?: unknown; id?: unknown };
  return isContentKind(kind) && typeof id === "string" && id.length > 0;
}

/** The key of a reference: the JSON text of [kind, id]. */
export function referenceKey(reference: ContentReference): string {
  return JSON.stringify([reference.kind, reference.id]);
}

export function sameReference(a: ContentReference, b: ContentReference): boolean {
  return a.kind === b.kind && a.id === b.id;
}

/** The references without repeats, in first-seen order. */
export function distinctReferences(references: readonly ContentReference[]): ContentReference[] {
  const seen = new Set<string>();
  const out: ContentReference[] = [];
  for (const reference of references) {
    const key = referenceKey(reference);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ kind: reference.kind, id: reference.id });
  }
  return out;
}

/** Kinds present, in the order ocr, paste, path_ref. */
export function kindsOf(references: readonly ContentReference[]): RecordKind[] {
  return CONTENT_KINDS.filter((kind) => references.some((reference) => reference.kind === kind));
}

/** Record ids per kind (kind order ocr, paste, path_ref; ids in first-seen order, no repeats). */
export function idsByKind(references: readonly ContentReference[]): Array<{ kind: RecordKind; ids: string[] }> {
  const distinct = distinctReferences(references);
  return kindsOf(distinct).map((kind) => ({ kind, ids: distinct.filter((r) => r.kind === kind).map((r) => r.id) }));
}

export type ChangeField = "favorite" | "archive" | "tags" | "group" | "record" | "text" | "cleanup";

/** What a write will touch, per kind, for the AI-change check. */
export interface ChangeTarget {
  kind: RecordKind;
  recordIds: string[];
  fields: ChangeField[];
  favorite?: boolean;
  tagIds?: string[];
  archiveActive?: boolean;
}

export function changeTargets(
  references: readonly ContentReference[],
  fields: ChangeField[],
  extra: { favorite?: boolean; tagIds?: string[]; archiveActive?: boolean } = {},
): ChangeTarget[] {
  return idsByKind(references).map(({ kind, ids }) => ({ kind, recordIds: ids, fields: [...fields], ...extra }));
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();
const cut = (text: string, limit: number) => Array.from(text).slice(0, limit).join("");

/** Whether a pasted item holds text (not an image). */
export function isPastedText(item: ContentItem): boolean {
  return item.reference.kind === "paste" && item.record.kind !== "image";
}

/** The label of a record in lists and messages, at most `limit` characters of text; "—" when nothing names it. */
export function recordLabel(item: ContentItem, limit = 100): string {
  const record = item.record ?? {};
  if (isPastedText(item)) {
    const text = collapse(String(record.preview || record.result || ""));
    return text ? cut(text, limit) : "—";
  }
  if (typeof record.filename === "string" && record.filename.trim()) return record.filename;
  const recognised = collapse(String(record.result ?? ""));
  if (recognised) return cut(recognised, limit);
  const image = String(record.imagePath ?? "");
  const last = image.split(/[\\/]/).filter(Boolean).pop();
  return last || "—";
}

/** Whether a record shows an image (image records, image pastes). */
export function hasImage(item: ContentItem): boolean {
  if (item.reference.kind === "ocr") return true;
  return item.reference.kind === "paste" && item.record.kind === "image";
}

export function typeLabel(item: ContentItem): MessageKey {
  if (item.reference.kind === "path_ref") return "content_type_file";
  return hasImage(item) ? "content_type_image" : "content_type_text";
}

/** The file a record stands for: copy, reveal and availability checks use it. */
export function recordFilePath(item: ContentItem): string | null {
  const record = item.record ?? {};
  const pick = (value: unknown) => (typeof value === "string" && value.length > 0 ? value : null);
  switch (item.reference.kind) {
    case "ocr":
      return pick(record.imagePath);
    case "paste":
      return pick(record.path);
    case "path_ref": {
      const received = record.lanSyncReceived === true || record.lanTransferReceived === true;
      return (received ? pick(record.backup_path) : null) ?? pick(record.original_path) ?? pick(record.path);
    }
  }
}

const IMAGE_EXTENSIONS = /\.(png|jpe?g|webp|gif|bmp|avif|tiff?)$/i;

/** Records whose image can go to the clipboard. */
export function canCopyImage(item: ContentItem): boolean {
  if (hasImage(item)) return true;
  if (item.reference.kind !== "path_ref") return false;
  const path = recordFilePath(item);
  return path !== null && IMAGE_EXTENSIONS.test(path);
}

/** Records with text to copy: text items, or a non-empty recognised text. */
export function hasCopyableText(item: ContentItem): boolean {
  if (isPastedText(item)) return true;
  return String(item.record?.result ?? "").trim().length > 0;
}

/**
 * A path as users read it: the extended-length prefix dropped (\\?\UNC\ becomes \\), and
 * drive and UNC paths written with backslashes. Other prefixed forms stay as they are.
 */
export function displayPath(path: string): string {
  let out = path;
  if (out.startsWith("\\\\?\\")) {
    const rest = out.slice(4);
    if (/^UNC[\\/]/i.test(rest)) out = `\\\\${rest.slice(4)}`;
    else if (/^[A-Za-z]:[\\/]/.test(rest)) out = rest;
    else return out;
  }
  const drive = /^[A-Za-z]:[\\/]/.test(out);
  const unc = /^[\\/]{2}[^\\/?.]/.test(out) && !/^[\\/]{2}[?.][\\/]/.test(out);
  return drive || unc ? out.replace(/\//g, "\\") : out;
}

/** System tags the views look at. */
export const PRIVATE_TAG = "system:private";
export const ARCHIVE_TAG = "system:archive";
export const NOTE_TAG = "system:note";

export function isFavorite(record: ContentRecord | undefined): boolean {
  return typeof record?.favoritedAt === "number" && record.favoritedAt > 0;
}

export function isArchived(record: ContentRecord | undefined): boolean {
  return typeof record?.archiveMonth === "string" && record.archiveMonth.length > 0;
}
