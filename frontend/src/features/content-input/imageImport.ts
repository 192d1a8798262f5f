// Image files imported into the image history: saved one after another as internal copies and
// recorded with empty text. The panel shows the items until the user closes it; closing removes
// copies that were saved but never recorded.
import { useSyncExternalStore } from "react";
import { errorText } from "../../feedback/failureNotice";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { createRecordFor, newQueueItem, workspace } from "../../recognition";
import { contentChanged, groupImported } from "./inputFlows";
import { importRefusal, importSetRefusal } from "./inputRules";
import { deleteImageFile, saveImportedOcrImageBinary, type ContentReference } from "../../records";
import { listenerSet } from "../../state/listenerSet";
import { currentSettings, engineModel } from "../../app-settings";

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

export type ItemStatus = "pending" | "saving" | "done" | "failed" | "cancelled";

export interface ImportItem {
  id: number;
  name: string;
  file: File;
  status: ItemStatus;
  error: string;
  savedImage: { path: string; assetFilePk: number } | null;
  recordId: string | null;
  archived: boolean;
  historyAttempted: boolean;
}

export interface ImportState {
  items: ImportItem[];
  running: boolean;
  stopping: boolean;
  closing: boolean;
  /** Bumped when an import saved images: the history tab comes forward, scrolled to the top. */
  savedRevision: number;
}

let state: ImportState = { items: [], running: false, stopping: false, closing: false, savedRevision: 0 };
const listeners = listenerSet();
let nextId = 1;

function publish(change: Partial<ImportState>): void {
  state = { ...state, ...change };
  listeners.notify();
}
function patchItem(id: number, change: Partial<ImportItem>): void {
  publish({ items: state.items.map((item) => (item.id === id ? { ...item, ...change } : item)) });
}

export function useImageImport(): ImportState {
  return useSyncExternalStore(
    (l) => {
      return listeners.subscribe(l);
    },
    () => state,
    () => state,
  );
}
export const importBusy = () => state.running || state.closing;

/** The error of a failed item as the user reads it. */
export function importErrorText(error: unknown): string {
  const message = errorText(error);
  const code = /IMAGE_IMPORT_(TOO_MANY|TOTAL_TOO_LARGE|TOO_LARGE|PIXEL_LIMIT|EMPTY|UNSUPPORTED|INVALID)/.exec(message);
  return code ? t(`image_import_${code[1].toLowerCase()}` as MessageKey) : t("image_import_save_failed", message);
}

/** Why an import cannot start now, or null. */
function refusal(): string | null {
  const w = workspace();
  if (state.running || state.closing || w.recognising || w.captureInProgress || w.pendingRows.length > 0) return t("image_import_busy");
  if (state.items.some((item) => item.status !== "done")) return t("image_import_unfinished");
  return null;
}

/** Starts importing the files; false (with the reason shown) when it cannot start. */
export function importImages(files: File[]): boolean {
  const refused = refusal() ?? (() => {
    const setRefusal = importSetRefusal(files);
    return setRefusal ? importErrorText(setRefusal) : null;
  })();
  if (refused) {
    toast({ kind: "warning", key: "image-import", text: refused, durationMs: 5000 });
    return false;
  }
  const items: ImportItem[] = files.map((file) => ({
    id: nextId++,
    name: file.name,
    file,
    status: "pending",
    error: "",
    savedImage: null,
    recordId: null,
    archived: false,
    historyAttempted: false,
  }));
  publish({ items });
  void run();
  return true;
}

async function saveOne(item: ImportItem): Promise<void> {
  patchItem(item.id, { status: "saving", error: "" });
  const refused = importRefusal({ name: item.file.name, type: item.file.type, size: item.file.size });
  if (refused) {
    patchItem(item.id, { status: "failed", error: importErrorText(refused) });
    return;
  }
  try {
    let saved = item.savedImage;
    if (!saved) {
      const bytes = new Uint8Array(await item.file.arrayBuffer());
      saved = await saveImportedOcrImageBinary(bytes, {
        headers: { "x-ocr-filename": encodeURIComponent(item.file.name) },
      });
      patchItem(item.id, { savedImage: saved });
    }
    patchItem(item.id, { historyAttempted: true });
    const s = currentSettings();
    const queueItem = newQueueItem({ path: saved.path, assetFilePk: saved.assetFilePk, captureId: null, copyMode: "none", forceOcr: false, skipOcr: true });
    const record = await createRecordFor(queueItem, "", { engine: s.ocr_engine, model: engineModel(s), promptName: "", promptText: "" });
    patchItem(item.id, { status: "done", recordId: record.id, archived: typeof record.archiveMonth === "string" && record.archiveMonth !== "" });
  } catch (error) {
    patchItem(item.id, { status: "failed", error: importErrorText(error) });
  }
}

async function run(): Promise<void> {
  publish({ running: true, stopping: false });
  let savedAny = false;
  try {
    for (;;) {
      const item = state.items.find((i) => i.status === "pending");
      if (!item) break;
      if (state.stopping) {
        publish({ items: state.items.map((i) => (i.status === "pending" ? { ...i, status: "cancelled" } : i)) });
        break;
      }
      await saveOne(item);
      if (state.items.find((i) => i.id === item.id)?.status === "done") savedAny = true;
    }
  } finally {
    publish({ running: false, stopping: false });
  }
  if (savedAny) {
    contentChanged(["ocr"]);
    publish({ savedRevision: state.savedRevision + 1 });
    const references = state.items.filter((i) => i.recordId).map((i): ContentReference => ({ kind: "ocr", id: i.recordId! }));
    await groupImported(references);
  }
}

/** Stops after the current item; the rest become cancelled. */
export function cancelImport(): void {
  if (state.running) publish({ stopping: true });
}

export function retryFailed(): void {
  if (importBusy()) return;
  publish({ items: state.items.map((i) => (i.status === "failed" ? { ...i, status: "pending" } : i)) });
  void run();
}

export function resumeCancelled(): void {
  if (importBusy()) return;
  publish({ items: state.items.map((i) => (i.status === "cancelled" ? { ...i, status: "pending" } : i)) });
  void run();
}

export function viewImportedRecords(): void {
  window.dispatchEvent(new CustomEvent("tessmark:view-imported-records", { detail: { kind: "ocr", includeArchived: true } }));
}

/** Closes the panel, deleting internal copies that were saved but not recorded. */
export async function closeImport(): Promise<void> {
  if (importBusy()) return;
  const orphans = state.items.filter((i) => i.savedImage && !i.recordId);
  if (orphans.length > 0) {
    publish({ closing: true });
    for (const item of orphans) {
      try {
        await deleteImageFile({ path: item.savedImage!.path });
      } catch (error) {
        toast({ kind: "warning", key: "image-import", text: t("image_import_save_failed", errorText(error)) });
      }
    }
  }
  publish({ items: [], closing: false });
}

/** Test seam. */
export function resetImageImportForTests(): void {
  state = { items: [], running: false, stopping: false, closing: false, savedRevision: 0 };
}
