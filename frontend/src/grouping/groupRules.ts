// Rules of record groups in the views: limits, default names, the checks before creating or
// adding, and the text of a failed group operation.
import type { MessageKey, Translator } from "../i18n/catalogue";
import { referenceKey, sameReference, type ContentReference } from "../records";


export const MAX_GROUP_MEMBERS = 1000;
export const MAX_GROUP_NAME = 80;


/** "Group {n}" with the smallest n, from the group count plus one, that no group uses as its name. */
export function defaultGroupName(existingNames: readonly string[], t: Translator): string {
  const taken = new Set(existingNames.map((n) => n.trim()));
  for (let n = existingNames.length + 1; ; n++) {
    const name = t("image_group_default_name", n);
    if (!taken.has(name)) return name;
  }
}

/** References sorted by their place in the group; those not in it keep their order at the end. */
export function inGroupOrder<T extends ContentReference>(refs: readonly T[], members: readonly ContentReference[] | undefined): T[] {
  if (!members) return [...refs];
  const place = new Map(members.map((m, i) => [referenceKey(m), i]));
  const at = (r: T) => place.get(referenceKey(r)) ?? members.length;
  return refs.map((r, i) => ({ r, i })).sort((a, b) => at(a.r) - at(b.r) || a.i - b.i).map(({ r }) => r);
}

/**
 * The group's full member order after `moving` is put at `target`'s place: after it when it came
 * from before, else before it. Null when either is not a member or nothing moves.
 */
export function reorderedMembers(members: readonly ContentReference[], moving: ContentReference, target: ContentReference): ContentReference[] | null {
  const from = members.findIndex((m) => sameReference(m, moving));
  const to = members.findIndex((m) => sameReference(m, target));
  if (from < 0 || to < 0 || from === to) return null;
  const next = members.filter((_, i) => i !== from);
  next.splice(next.findIndex((m) => sameReference(m, target)) + (from < to ? 1 : 0), 0, members[from]);
  return next;
}

/** A group name is 1 to 80 characters after trimming. */
export function groupNameValid(name: string): boolean {
  const trimmed = name.trim();
  return trimmed.length > 0 && [...trimmed].length <= MAX_GROUP_NAME;
}

/** The room left in a group. */
export const groupRoom = (memberCount: number) => Math.max(0, MAX_GROUP_MEMBERS - memberCount);

export interface GroupCandidate {
  reference: ContentReference;
  grouped: boolean;
  /** Image records need a file to be grouped. */
  hasImageFile?: boolean;
  listed?: boolean;
}

export type CreateRefusal = "not_loaded" | "too_few" | "too_many" | "already_grouped" | "missing_image" | null;

/** Whether a selection can become a new group. */
export function createRefusal(candidates: readonly GroupCandidate[], groupsReady: boolean, limit = MAX_GROUP_MEMBERS): CreateRefusal {
  if (!groupsReady) return "not_loaded";
  if (candidates.length < 2) return "too_few";
  if (candidates.length > limit) return "too_many";
  if (candidates.some((c) => c.grouped)) return "already_grouped";
  if (candidates.some((c) => c.reference.kind === "ocr" && c.hasImageFile === false)) return "missing_image";
  return null;
}

export type AddRefusal = "busy" | "unknown_group" | "unavailable" | "already_grouped" | "limit" | null;

/** The checks before adding records to a group, in their order. */
export function addRefusal(
  candidates: readonly GroupCandidate[],
  group: { memberCount: number } | null,
  busy: boolean,
): AddRefusal {
  if (busy) return "busy";
  if (!group) return "unknown_group";
  if (candidates.length === 0 || candidates.some((c) => c.listed === false || (c.reference.kind === "ocr" && c.hasImageFile === false))) return "unavailable";
  if (candidates.some((c) => c.grouped)) return "already_grouped";
  if (group.memberCount + candidates.length > MAX_GROUP_MEMBERS) return "limit";
  return null;
}

export const ADD_REFUSAL_TEXT: Record<Exclude<AddRefusal, null>, MessageKey> = {
  busy: "image_group_busy",
  unknown_group: "image_group_not_found",
  unavailable: "image_group_record_unavailable",
  already_grouped: "image_group_already_grouped",
  limit: "image_group_drop_limit",
};

/** The dragged set: the whole selection when the grabbed record is selected, else that record. */
export function draggedSet(grabbed: ContentReference, selection: readonly ContentReference[]): ContentReference[] {
  return selection.some((r) => sameReference(r, grabbed)) ? [...selection] : [grabbed];
}

/** Group names match a search after NFKC normalisation, trimming and lower-casing. */
export const groupSearchKey = (text: string) => text.normalize("NFKC").trim().toLowerCase();

const GROUP_ERROR_KEYS: Record<string, MessageKey> = {
  image_group_busy: "image_group_busy",
  image_group_not_found: "image_group_not_found",
  image_group_members_changed: "image_group_members_changed",
  image_group_already_grouped: "image_group_already_grouped",
  image_group_record_unavailable: "image_group_record_unavailable",
  image_group_invalid_members: "image_group_invalid_members",
  image_group_invalid_name: "image_group_invalid_name",
  image_group_load_failed: "image_group_load_failed",
  image_group_last_member: "image_group_last_member",
};

/** The message of the first image_group_ code in an error, else the generic group failure text. */
export function groupErrorText(error: unknown, t: Translator): string {
  const text = String(error instanceof Error ? error.message : error);
  const code = /image_group_[a-z_]+/.exec(text)?.[0];
  const key = code ? GROUP_ERROR_KEYS[code] : undefined;
  return t(key ?? "image_group_save_failed");
}
