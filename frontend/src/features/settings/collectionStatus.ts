// The page's one clipboard-collection status store: the collector's status (events and reads),
// whether a read or a re-check failed, and the collection setting being saved. The title bar's
// collection button and the Content collection tab read the same store; it subscribes to the
// back end's events once the first view needs it. A read that started before a newer event
// never overwrites the event's status.
import { useEffect, useSyncExternalStore } from "react";
import { listen } from "../../ipc";
import type { MessageKey } from "../../i18n/catalogue";
import { getClipboardCollectionStatus, retryClipboardCollection, type CollectionStatus } from "./api";
import { listenerSet } from "../../state/listenerSet";
import { applySettingsLocally, updateSetting, type AppSettings } from "../../app-settings";

export interface CollectionStore {
  status: CollectionStatus | null;
  checking: boolean;
  retrying: boolean;
  retryFailed: boolean;
  unavailable: boolean;
  pendingKey: string | null;
  saveFailed: boolean;
}

let store: CollectionStore = { status: null, checking: false, retrying: false, retryFailed: false, unavailable: false, pendingKey: null, saveFailed: false };
const subscribers = listenerSet();
let users = 0;
let detach: (() => void) | null = null;
// Grows with every event; a read keeps its answer only when no event came since it started.
let eventEpoch = 0;

function set(patch: Partial<CollectionStore>): void {
  store = { ...store, ...patch };
  // The collector's own flag is the truth for the switch, unless the user's change is saving.
  if (patch.status && typeof patch.status.enabled === "boolean" && !store.pendingKey) {
    applySettingsLocally({ clipboard_collection_enabled: patch.status.enabled });
  }
  subscribers.notify();
}

const blockedCode = (s: CollectionStatus | null) => (s && (s.state === "blocked" || s.errorCode) ? s.errorCode ?? "" : null);

export async function readCollectionStatus(): Promise<void> {
  const epoch = eventEpoch;
  set({ checking: true });
  try {
    const status = await getClipboardCollectionStatus();
    if (epoch === eventEpoch) set({ status, unavailable: false });
  } catch {
    if (epoch === eventEpoch) set({ unavailable: true });
  } finally {
    set({ checking: false });
  }
}

function attach(): void {
  const undo = [
    listen<CollectionStatus>("clipboard-collection-status", (e) => {
      eventEpoch += 1;
      set({ status: e.payload, unavailable: false });
    }),
    listen("clipboard-collection-toggle-failed", () => {
      void readCollectionStatus().then(() => set({ saveFailed: true }));
    }),
  ];
  detach = () => undo.forEach((u) => void u.then((f) => f()));
  void readCollectionStatus();
}

/** Re-check: asks the collector to start again; the failure flag stays while the problem does. */
export async function retryCollection(): Promise<void> {
  const before = blockedCode(store.status);
  set({ retrying: true, retryFailed: false });
  const epoch = eventEpoch;
  try {
    const status = await retryClipboardCollection();
    if (epoch === eventEpoch) set({ status, unavailable: false });
    const after = blockedCode(store.status);
    set({ retryFailed: after !== null && after === before });
  } catch {
    set({ unavailable: true, retryFailed: true });
  } finally {
    set({ retrying: false });
  }
}

/** Saves one collection setting (the master switch or a content type); a second save while one runs is refused. */
export async function saveCollectionSetting(key: string, value: boolean): Promise<boolean> {
  if (store.pendingKey) return false;
  set({ pendingKey: key, saveFailed: false });
  let saved = false;
  try {
    saved = await updateSetting(key, value);
  } catch {
    saved = false;
  }
  set({ pendingKey: null, saveFailed: !saved });
  if (saved) await readCollectionStatus();
  return saved;
}

function subscribe(subscriber: () => void): () => void {
  return subscribers.subscribe(subscriber);
}

/** The store as React state; the first user attaches the event listeners, the last detaches them. */
export function useCollectionStatus(): CollectionStore {
  useEffect(() => {
    users += 1;
    if (users === 1) attach();
    return () => {
      users -= 1;
      if (users === 0) {
        detach?.();
        detach = null;
      }
    };
  }, []);
  return useSyncExternalStore(subscribe, () => store);
}

export type ShownState = "checking" | "blocked" | "unsupported" | "off" | "watching";

export interface ShownCollection {
  state: ShownState;
  label: MessageKey;
  detail: MessageKey;
}

const DETAIL_BY_CODE: Record<string, MessageKey> = {
  permission_denied: "clipboard_collection_permission_denied",
  clipboard_unavailable: "clipboard_collection_read_failed",
  save_failed: "clipboard_collection_record_failed",
  no_types: "clipboard_collection_no_types",
  too_large: "clipboard_collection_too_large",
  unsupported_content: "clipboard_collection_unsupported_content",
};

export const noTypeChosen = (s: Pick<AppSettings, "clipboard_collection_text" | "clipboard_collection_images" | "clipboard_collection_files">) =>
  !s.clipboard_collection_text && !s.clipboard_collection_images && !s.clipboard_collection_files;

/** What the views show of collection, first match wins. */
export function shownCollection(store: CollectionStore, settings: AppSettings, firstRead: boolean): ShownCollection {
  const checking = (label: MessageKey = "clipboard_collection_checking"): ShownCollection => ({ state: "checking", label, detail: "clipboard_collection_summary" });
  if (store.pendingKey) return checking("clipboard_collection_saving");
  if (firstRead) return checking();
  if (store.saveFailed) return { state: "blocked", label: "clipboard_collection_save_failed_short", detail: "clipboard_collection_save_failed" };
  const status = store.status;
  if (status?.state === "unsupported")
    return { state: "unsupported", label: "clipboard_collection_unsupported_short",
      detail: status.errorCode === "desktop_keeps_clipboard" ? "clipboard_collection_desktop_keeps_clipboard" : "clipboard_collection_unsupported" };
  if (noTypeChosen(settings)) return { state: "blocked", label: "clipboard_collection_no_types_short", detail: "clipboard_collection_no_types" };
  if (!settings.clipboard_collection_enabled) return { state: "off", label: "clipboard_collection_off", detail: "clipboard_collection_off_hint" };
  if (store.unavailable) return { state: "blocked", label: "clipboard_collection_blocked", detail: "clipboard_collection_status_unavailable" };
  if (!status || status.enabled !== true) return checking();
  // Seen only while a Tessmark window has the focus: watching, and the settings say why.
  if (status.state === "watching" && status.errorCode === "focus_only")
    return { state: "watching", label: "clipboard_collection_watching", detail: "clipboard_collection_focus_only" };
  if (status.state === "blocked" || status.errorCode) {
    return { state: "blocked", label: "clipboard_collection_blocked", detail: DETAIL_BY_CODE[status.errorCode ?? ""] ?? "clipboard_collection_read_failed" };
  }
  if (status.state === "watching") return { state: "watching", label: "clipboard_collection_watching", detail: "clipboard_collection_summary" };
  return checking();
}

