// Where a capture's result goes when the main window stays hidden after it ("stay hidden after
// capture"). The window stays away only while something else shows the result: the tray icon,
// or a system notification with the recognised text's first line and an action that opens the
// record. Without either, the window comes back with the new record shown, so a capture never
// vanishes without a word.
import { getCurrentWindow, listen } from "../../ipc";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { captureNoticesShow, captureNoticesWanted, notifyCaptureResult } from "../../feedback/toast";
import { updateWorkspace, workspace, type QueueItem } from "../../recognition";
import { showMainWindow } from "../../desktop/api";
import { isTrayShown } from "./api";
import { toPlainText } from "../../records";
import { currentSettings } from "../../app-settings";

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);
const OPEN_RECORD = "open-record:";
const LINE_LIMIT = 120;

/** How the result of one capture reaches the user: the window, or what stands in for it. */
export type ResultRoute = "window" | "tray" | "notification";

async function windowVisible(): Promise<boolean> {
  try {
    return (await getCurrentWindow().isVisible()) === true;
  } catch {
    return false;
  }
}

/**
 * Decides after a capture with an image, once the flow has shown the window or left it hidden:
 * a hidden window stays hidden only when the tray icon or a notification will show the result;
 * otherwise it is shown now.
 */
export async function routeResult(): Promise<ResultRoute> {
  if (await windowVisible()) return "window";
  try {
    if ((await isTrayShown()) === true) return "tray";
  } catch {
    // No tray answer: the notification or the window must do.
  }
  if (await captureNoticesShow()) return "notification";
  await bringWindowBack();
  return "window";
}

async function bringWindowBack(): Promise<void> {
  try {
    await showMainWindow();
  } catch (error) {
    console.error("Failed to show the main window:", error);
  }
}

/** Marks a saved record as the one the result tab shows, when the preview still shows its capture. */
export function showRecordInWindow(item: QueueItem): void {
  const record = item.record;
  if (!record || workspace().preview?.itemId !== item.id) return;
  updateWorkspace({ lastRecord: { id: record.id, result: record.result, ocrStatus: record.ocrStatus, engine: record.engine } });
}

/** The first non-empty line of a recognised text, as a notification shows it. */
export function firstLine(text: string): string {
  const line = toPlainText(text).split(/\r?\n/).map((l) => l.trim()).find((l) => l.length > 0) ?? "";
  return line.length > LINE_LIMIT ? `${line.slice(0, LINE_LIMIT - 1)}…` : line;
}

/**
 * The notification that stands in for the hidden window once the record has its text. With
 * privacy checks on, the text may be private and is left out. When the notification cannot be
 * shown and nothing else shows the result, the window comes back instead.
 */
export async function announceResult(item: QueueItem, route: ResultRoute): Promise<void> {
  const record = item.record;
  if (!record || route === "window") return;
  const checked = currentSettings().privacy_management?.screenshot_mode === "detect";
  const line = checked ? "" : firstLine(record.result ?? "");
  const text = line ? t("capture_result_notice", line) : t("capture_result_saved");
  const wanted = captureNoticesWanted();
  const shown = await notifyCaptureResult(text, { id: OPEN_RECORD + record.id, label: t("capture_result_open") });
  // Unseen, the capture would vanish without a word: the window comes back, unless the tray
  // holds it because the user turned capture notifications off.
  if (!shown && (route === "notification" || wanted)) {
    await bringWindowBack();
    showRecordInWindow(item);
  }
}

/** Opens the record a result notification names: the window comes back with it. */
export function installResultActions(openRecord: (id: string) => void): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  void listen<{ id?: unknown }>("notification-action", (event) => {
    const id = typeof event.payload?.id === "string" ? event.payload.id : "";
    if (!id.startsWith(OPEN_RECORD)) return;
    void bringWindowBack().then(() => openRecord(id.slice(OPEN_RECORD.length)));
  }).then((undo) => (disposed ? undo() : (unlisten = undo)));
  return () => {
    disposed = true;
    unlisten?.();
  };
}
