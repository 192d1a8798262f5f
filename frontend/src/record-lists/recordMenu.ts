// What the record menu holds: the caller's items, the note items of one record, the items of its
// source application, the selection group; and the rules that trim it for the "more" button.
import type { MenuProps } from "antd";
import type { Translator } from "../i18n/catalogue";
import type { SourceApplication, SourceEvidence, RecordKind } from "../records";

export type MenuItem = NonNullable<MenuProps["items"]>[number];


export interface RecordTarget {
  kind: RecordKind;
  id: string;
  tagIds?: readonly string[];
}

export const NOTE_TAG = "system:note";
export const RECORD_NOTE_REQUEST = "tessmark:record-note-request";

/** Items the card toolbar shows inline, so the "more" button leaves them out. */
export const DEFAULT_INLINE_KEYS: readonly string[] = ["pin", "record-pin", "copy-content", "copy-image", "copy-path"];
/** The key of the selection action that sends records to LAN devices. */
export const LAN_TRANSFER_KEY = "lan-transfer";

const isDivider = (item: MenuItem) => !!item && (item as { type?: string }).type === "divider";
const childrenOf = (item: MenuItem): MenuItem[] | undefined => (item as { children?: MenuItem[] } | null)?.children;

/** Drops leading, repeated and trailing dividers (inside groups and submenus too) and emptied groups. */
export function collapseDividers(items: readonly MenuItem[]): MenuItem[] {
  const out: MenuItem[] = [];
  for (const item of items) {
    if (!item) continue;
    if (isDivider(item)) {
      if (out.length > 0 && !isDivider(out[out.length - 1])) out.push(item);
      continue;
    }
    const children = childrenOf(item);
    if (children) {
      const kept = collapseDividers(children);
      if (kept.length === 0) continue;
      out.push({ ...item, children: kept } as MenuItem);
      continue;
    }
    out.push(item);
  }
  while (out.length > 0 && isDivider(out[out.length - 1])) out.pop();
  return out;
}

/** The menu without the items whose keys are shown elsewhere. */
export function withoutKeys(items: readonly MenuItem[], keys: readonly string[]): MenuItem[] {
  const drop = new Set(keys);
  const filter = (list: readonly MenuItem[]): MenuItem[] =>
    list.flatMap((item) => {
      if (!item) return [];
      const key = (item as { key?: unknown }).key;
      if (typeof key === "string" && drop.has(key)) return [];
      const children = childrenOf(item);
      return children ? [{ ...item, children: filter(children) } as MenuItem] : [item];
    });
  return collapseDividers(filter(items));
}

export type NoteMode = "view" | "edit";

/** What the note editor receives: the record, the mode, and where the request came from. */
export interface RecordNoteRequest {
  kind: RecordKind;
  recordId: string;
  mode: NoteMode;
  trigger?: string;
  recordElement?: HTMLElement | null;
  fallback?: HTMLElement | null;
}

/** Asks the main window's note editor to open for a record. */
export function requestRecordNote(request: RecordNoteRequest): void {
  window.dispatchEvent(new CustomEvent<RecordNoteRequest>(RECORD_NOTE_REQUEST, { detail: request }));
}

/** "View note" (only with a note), then "Add note" or "Edit note". */
export function noteItems(target: RecordTarget, t: Translator, request: (mode: NoteMode) => void): MenuItem[] {
  const hasNote = target.tagIds?.includes(NOTE_TAG) ?? false;
  const items: MenuItem[] = [];
  if (hasNote) items.push({ key: "note-view", label: t("record_note_view"), onClick: () => request("view") });
  items.push({ key: "note-edit", label: t(hasNote ? "record_note_edit" : "record_note_add"), onClick: () => request("edit") });
  return items;
}

export interface SourceAnswer {
  application: SourceApplication;
  evidence: SourceEvidence;
}

export type SourceState = { status: "loading" } | { status: "failed" } | { status: "ready"; answer: SourceAnswer | null };

const FOREGROUND_ONLY: readonly string[] = ["foreground", "screenshot_foreground"];

/**
 * Whether the menu offers to exclude or restore the application: not when the only evidence was
 * the foreground window while inferred matching is off (the rule would not have applied anyway),
 * unless the application is excluded already (so it can always be restored).
 */
export function offersExclusionToggle(answer: SourceAnswer): boolean {
  const app = answer.application;
  if (app.excluded) return true;
  return !(FOREGROUND_ONLY.includes(answer.evidence) && !app.allowInferred);
}

export interface SourceHandlers {
  retry: () => void;
  toggle: (app: SourceApplication) => void;
  manage: () => void;
}

export function sourceItems(state: SourceState, t: Translator, handlers: SourceHandlers): MenuItem[] {
  if (state.status === "loading") return [];
  if (state.status === "failed") return [{ key: "source-retry", label: t("source_apps_menu_failed"), onClick: handlers.retry }];
  const answer = state.answer;
  if (!answer) return [];
  const items: MenuItem[] = [];
  const app = answer.application;
  if (offersExclusionToggle(answer)) {
    items.push({
      key: "source-toggle",
      label: t(app.excluded ? "source_apps_restore_named" : "source_apps_exclude_named", app.name),
      onClick: () => handlers.toggle(app),
    });
  }
  items.push({ key: "source-manage", label: t("source_apps_manage"), onClick: handlers.manage });
  return items;
}

export interface MenuParts {
  items: readonly MenuItem[];
  notes?: readonly MenuItem[];
  source?: readonly MenuItem[];
  selection?: { count: number; items: readonly MenuItem[] } | null;
  /** Items after everything else (the "more" button's toolbar customising). */
  footer?: readonly MenuItem[];
}

/**
 * The whole menu. With a selection it is one group of the selection actions under its heading;
 * otherwise the caller's items, then the note items, then the source-application items.
 */
export function assembleRecordMenu(parts: MenuParts, t: Translator): MenuItem[] {
  if (parts.selection && parts.selection.count > 0) {
    const children = parts.selection.items.map((item) =>
      item && (item as { key?: unknown }).key === LAN_TRANSFER_KEY ? ({ ...item, label: t("record_menu_transfer_to_devices") } as MenuItem) : item,
    );
    return collapseDividers([{ type: "group", key: "selection", label: t("record_menu_selection_heading", parts.selection.count), children: collapseDividers(children) }]);
  }
  const out: MenuItem[] = [...parts.items];
  if (parts.notes && parts.notes.length > 0) out.push({ type: "divider", key: "notes-divider" }, ...parts.notes);
  if (parts.source && parts.source.length > 0) out.push({ type: "divider", key: "source-divider" }, ...parts.source);
  if (parts.footer && parts.footer.length > 0) out.push({ type: "divider", key: "footer-divider" }, ...parts.footer);
  return collapseDividers(out);
}

// Only one record menu is open in the window at a time.
let closeCurrent: (() => void) | null = null;

/** Registers a menu as the open one, closing the one before; answers the function that unregisters it. */
export function claimOpenMenu(close: () => void): () => void {
  if (closeCurrent && closeCurrent !== close) {
    const previous = closeCurrent;
    closeCurrent = null;
    previous();
  }
  closeCurrent = close;
  return () => {
    if (closeCurrent === close) closeCurrent = null;
  };
}
