// What tags mean in the views: system tags and their names, name rules, display order, which
// chips a record shows, the picker's order, and what a tag write changes.
import type { MessageKey, Translator } from "../i18n/catalogue";

export interface Tag {
  id: string;
  name: string;
  rowVersion: number;
  usageCount: number;
}


export const PRIVATE_TAG = "system:private";
export const ARCHIVE_TAG = "system:archive";
export const SYNC_TAG = "system:sync";
export const TRANSFER_TAG = "system:transfer";
export const CLIPBOARD_TAG = "system:clipboard";
export const GROUP_TAG = "system:group";
export const FILE_CHANGED_TAG = "system:file-changed";

/** System tags in their display order, with their names. */
export const SYSTEM_TAGS: ReadonlyArray<{ id: string; nameKey: MessageKey }> = [
  { id: PRIVATE_TAG, nameKey: "tag_private_name" },
  { id: SYNC_TAG, nameKey: "lan_sync_record_badge" },
  { id: TRANSFER_TAG, nameKey: "lan_transfer_record_badge" },
  { id: CLIPBOARD_TAG, nameKey: "tag_system_clipboard" },
  { id: GROUP_TAG, nameKey: "tag_system_group" },
  { id: ARCHIVE_TAG, nameKey: "tag_system_archive" },
  { id: FILE_CHANGED_TAG, nameKey: "path_ref_modified_badge" },
  { id: "system:ai-cleanup", nameKey: "tag_ai_cleanup_name" },
  { id: "system:note", nameKey: "tag_note_name" },
  { id: "system:paste-versions", nameKey: "tag_paste_versions_name" },
];
const SYSTEM_NAME = new Map(SYSTEM_TAGS.map((s) => [s.id, s.nameKey]));

export const MAX_TAG_NAME = 40;
export const MAX_BATCH_RECORDS = 200;

export const isSystemTag = (id: string) => id.startsWith("system:");
/** User tags and the private tag can be chosen by the user; other system tags are set by the program. */
export const isUserSelectable = (id: string) => !isSystemTag(id) || id === PRIVATE_TAG;

/** Trimmed, inner white space collapsed to one space. */
export function normalizeTagName(name: string): string {
  return name.trim().replace(/\s+/g, " ");
}

/** The form two names are compared in: normalised and case-insensitive. */
export function tagNameKey(name: string): string {
  return normalizeTagName(name).toLocaleLowerCase();
}

export type TagNameProblem = "tag_name_required" | "tag_name_too_long";

export function tagNameProblem(name: string): TagNameProblem | null {
  const normalized = normalizeTagName(name);
  if (normalized.length === 0) return "tag_name_required";
  if ([...normalized].length > MAX_TAG_NAME) return "tag_name_too_long";
  return null;
}

export function tagDisplayName(id: string, catalogue: ReadonlyMap<string, Tag>, t: Translator): string {
  const key = SYSTEM_NAME.get(id);
  if (key) return t(key);
  return catalogue.get(id)?.name ?? id;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
export const compareTagNames = (a: string, b: string) => collator.compare(a, b);

/** The catalogue answer, checked: every entry with a string id and name and numeric counters. */
export function readCatalogue(answer: unknown): Tag[] {
  const valid =
    Array.isArray(answer) &&
    answer.every(
      (e) => e && typeof e.id === "string" && typeof e.name === "string" && typeof e.rowVersion === "number" && typeof e.usageCount === "number",
    );
  if (!valid) throw new Error("list_tags returned an invalid tag catalog");
  return (answer as Tag[]).map((e) => ({ id: e.id, name: e.name, rowVersion: e.rowVersion, usageCount: e.usageCount })).sort((a, b) => compareTagNames(a.name, b.name));
}

/**
 * Display order: the stored order first, then the system tags in their fixed order, then the
 * catalogue's; ids that are neither system tags nor in the catalogue are dropped.
 */
export function displayOrder(storedOrder: readonly string[], catalogue: readonly Tag[]): string[] {
  const known = new Set([...SYSTEM_TAGS.map((s) => s.id), ...catalogue.map((t) => t.id)]);
  const out: string[] = [];
  const seen = new Set<string>();
  const push = (id: string) => {
    if (known.has(id) && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  };
  storedOrder.forEach(push);
  SYSTEM_TAGS.forEach((s) => push(s.id));
  catalogue.forEach((t) => push(t.id));
  return out;
}

export interface ChipInput {
  tagIds: readonly string[];
  concealed: boolean;
  privacyReviewPending?: boolean;
  lanTransferReceived?: boolean;
  lanSyncReceived?: boolean;
  clipboardCollected?: boolean;
  fileChanged?: boolean;
  inArchiveView?: boolean;
}

export interface ChipSettings {
  order: readonly string[];
  hidden: readonly string[];
  keepSyncBadges: boolean;
}

/**
 * The chips of a record in display order: its tags plus the badges. A concealed record shows only
 * the private tag, and not even that while its privacy review is pending.
 */
export function recordChips(input: ChipInput, settings: ChipSettings): string[] {
  if (input.concealed) return !input.privacyReviewPending && input.tagIds.includes(PRIVATE_TAG) ? [PRIVATE_TAG] : [];
  const ids = new Set(input.tagIds.filter((id) => id !== SYNC_TAG && id !== TRANSFER_TAG));
  if (input.lanTransferReceived || input.tagIds.includes(TRANSFER_TAG)) ids.add(TRANSFER_TAG);
  else if ((input.lanSyncReceived || input.tagIds.includes(SYNC_TAG)) && settings.keepSyncBadges) ids.add(SYNC_TAG);
  if (input.clipboardCollected) ids.add(CLIPBOARD_TAG);
  if (input.fileChanged) ids.add(FILE_CHANGED_TAG);
  if (input.inArchiveView) ids.delete(ARCHIVE_TAG);
  for (const id of settings.hidden) if (id !== SYNC_TAG) ids.delete(id);
  const rank = new Map(settings.order.map((id, i) => [id, i]));
  return [...ids].sort((a, b) => (rank.get(a) ?? Number.MAX_SAFE_INTEGER) - (rank.get(b) ?? Number.MAX_SAFE_INTEGER));
}

/** How many chips fit a width, keeping room for the "+N" button when some are left over. */
export function chipsThatFit(widths: readonly number[], available: number, gap: number, moreWidth: number, max?: number): number {
  const total = widths.length;
  const limit = Math.max(0, Math.min(total, max ?? total));
  const widthOf = (n: number) => widths.slice(0, n).reduce((sum, w) => sum + w, 0) + gap * Math.max(0, n - 1);
  for (let n = limit; n > 0; n--) {
    const more = n < total ? gap + moreWidth : 0;
    if (widthOf(n) + more <= available) return n;
  }
  return 0;
}

export type Selection = "all" | "some" | "none";

/** Picker order for one opening: selected or partly selected first, then by usage (system tags 0). */
export function pickerOrder(tags: readonly Tag[], selection: (id: string) => Selection): string[] {
  const usage = (tag: Tag) => (isSystemTag(tag.id) ? 0 : tag.usageCount);
  return [...tags]
    .map((tag, index) => ({ tag, index }))
    .sort((a, b) => {
      const sa = selection(a.tag.id) !== "none" ? 0 : 1;
      const sb = selection(b.tag.id) !== "none" ? 0 : 1;
      return sa - sb || usage(b.tag) - usage(a.tag) || a.index - b.index;
    })
    .map(({ tag }) => tag.id);
}

/** The tag ids whose presence a write changes on one record. */
export function changedTagIds(before: readonly string[], after: readonly string[], action: "set" | "add" | "remove"): string[] {
  const had = new Set(before);
  if (action === "add") return [...new Set(after)].filter((id) => !had.has(id));
  if (action === "remove") return [...new Set(after)].filter((id) => had.has(id));
  const next = new Set(after);
  return [...new Set([...before.filter((id) => !next.has(id)), ...after.filter((id) => !had.has(id))])];
}

export const dedupe = (ids: readonly string[]) => [...new Set(ids.filter((id) => typeof id === "string" && id.length > 0))];

/** Whether two tag lists hold the same ids. */
export function sameTagSet(a: readonly string[], b: readonly string[]): boolean {
  const sa = new Set(a);
  const sb = new Set(b);
  return sa.size === sb.size && [...sa].every((id) => sb.has(id));
}
