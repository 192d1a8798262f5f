// Reads of the content lists and records (pages, records by reference, groups, related records,
// file checks), and the events that tell every view that content changed.
import { openDataSettings } from "../feedback/dataSettings";
import { checkPathExists as pathExists, readTextSnippet as readTextSnippetCommand } from "../desktop/api";
import { command } from "../ipc";
import { CONTENT_KINDS, kindsOf, type ContentItem, type RecordKind, type ContentReference } from "./reference";
import { queryContentGroupsCommand } from "./groups";
import type { RelatedReason, RelatedRow } from "./related";

// ---- reads ----

/** The `query` argument of query_content_records. */
export interface ContentQuery {
  kind: RecordKind | null;
  scope: string;
  search: string;
  tagIds: string[];
  groupsOnly: boolean;
  onlyFavorites: boolean;
  limit: number;
  cursor: string | null;
}

export interface ContentPageItem {
  key: string;
  groupId: string | null;
  record: ContentItem | null;
  pinned: boolean;
  matchingMembers?: ContentReference[];
  pinnedMembers?: ContentReference[];
}

export interface ContentPage {
  items: ContentPageItem[];
  nextCursor: string | null;
  total: number;
  recordCount: number;
  pinnedCount: number;
  archivedCount: number;
  favoriteCount: number;
  availableKinds: RecordKind[];
}

export interface ContentGroupInfo {
  id: string;
  name: string;
  revision: string;
  members: ContentReference[];
  favoriteCount: number;
  createdAtMs: number | null;
}

const queryContentRecordsCommand = command<{ query: ContentQuery }, ContentPage | null>("query_content_records");
export const getContentRecordsCommand = command<{ references: ContentReference[]; summary: boolean }, ContentItem[]>("get_content_records");
const getContentGroupRecordsCommand = command<{ groupId: string; kind: RecordKind | null }, { group: ContentGroupInfo; records: ContentItem[] }>(
  "get_content_group_records",
);
/** The records related to one, within the list's query (or a bare scope). */
export type RelatedQuery = ContentQuery | { scope: string };
export const queryRelatedRecords = command<
  { reference: ContentReference; query: RelatedQuery; reason: RelatedReason | null; offset: number },
  RelatedRow[]
>("query_related_records");

export async function queryContentRecords(query: ContentQuery): Promise<ContentPage> {
  const page = await queryContentRecordsCommand({ query });
  if (!page || typeof page !== "object" || !Array.isArray(page.items)) throw "content_list_load_failed";
  return page;
}

export const MAX_RECORDS_PER_READ = 1000;

/** Full or summary records by reference, in request order; missing ones are left out. */
export async function getContentRecords(references: readonly ContentReference[], summary: boolean): Promise<ContentItem[]> {
  const out: ContentItem[] = [];
  for (let at = 0; at < references.length; at += MAX_RECORDS_PER_READ) {
    const slice = references.slice(at, at + MAX_RECORDS_PER_READ);
    const answer = await getContentRecordsCommand({ references: slice, summary });
    if (!Array.isArray(answer)) throw "content_record_unavailable";
    out.push(...answer);
  }
  return out;
}

export async function queryContentGroups(): Promise<ContentGroupInfo[]> {
  const answer = await queryContentGroupsCommand();
  if (!Array.isArray(answer)) throw "content_group_load_failed";
  return answer;
}

export async function getContentGroupRecords(groupId: string): Promise<{ group: ContentGroupInfo; records: ContentItem[] }> {
  return getContentGroupRecordsCommand({ groupId, kind: null });
}

/** Whether a file exists; null when the answer is not a boolean (a failed check). */
export async function checkPathExists(path: string): Promise<boolean | null> {
  const answer = await pathExists({ path });
  return typeof answer === "boolean" ? answer : null;
}

export async function readTextSnippet(path: string): Promise<string> {
  return String(await readTextSnippetCommand({ path }));
}

// ---- events ----

/**
 * Tells every view that content of these references (or of all kinds) changed; `groupsUnchanged`
 * says no group's name, members or favourites did, so the group list is not read again.
 */
export function broadcastContentChange(references?: readonly ContentReference[] | null, options: { groupsUnchanged?: boolean } = {}): void {
  const kinds = references && references.length > 0 ? kindsOf(references) : [...CONTENT_KINDS];
  const mark = options.groupsUnchanged ? { groupsUnchanged: true } : {};
  window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds, ...mark } }));
  for (const kind of kinds) window.dispatchEvent(new CustomEvent("tessmark:image-group-records-changed", { detail: { kind, ...mark } }));
  window.dispatchEvent(new CustomEvent("tessmark:lan-sync-history-changed", { detail: { kinds, ...mark } }));
}

/** Asks the settings dialog for its file cleanup page. */
export function openFileCleanup(): void {
  openDataSettings("cleanup");
}
