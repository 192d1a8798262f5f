// Images that another road created as records are offered once each to automatic recognition:
// images LAN sync created on this device while OCR and `auto_ocr_on_receive` are on, and images
// clipboard collection kept while OCR and `auto_ocr_on_paste` are on. Ids that arrive before the
// settings have loaded wait for them. The queue reads each record again before it runs.
import { enqueueOcr, newQueueItem } from "./ocrQueue";
import { receivePreferenceRevision } from "./receivePreference";
import { currentSettings, settingsLoaded, subscribeSettings, type AppSettings } from "../app-settings";

type Origin = "received" | "collected";

const WANTED: Record<Origin, (s: AppSettings) => boolean> = {
  received: (s) => s.ocr_enabled && s.auto_ocr_on_receive,
  collected: (s) => s.ocr_enabled && s.auto_ocr_on_paste,
};

const offered = new Set<string>();
let held: { origin: Origin; ids: string[] }[] = [];

function queueCreated(origin: Origin, ids: readonly string[]): void {
  if (!WANTED[origin](currentSettings())) return;
  for (const recordId of ids) {
    const item = newQueueItem({ captureId: null, copyMode: "none", forceOcr: false, skipOcr: false, origin, recordId });
    if (origin === "received") item.receiveRevision = receivePreferenceRevision();
    enqueueOcr(item);
  }
}

subscribeSettings(() => {
  if (held.length === 0 || !settingsLoaded()) return;
  const waiting = held;
  held = [];
  for (const { origin, ids } of waiting) queueCreated(origin, ids);
});

function offer(origin: Origin, ids: readonly string[]): void {
  const fresh: string[] = [];
  for (const id of ids) {
    if (typeof id !== "string" || id === "" || offered.has(id)) continue;
    offered.add(id);
    fresh.push(id);
  }
  if (fresh.length === 0) return;
  if (!settingsLoaded()) {
    held.push({ origin, ids: fresh });
    return;
  }
  queueCreated(origin, fresh);
}

/** Offers the image ids sync created; an id offered before is left alone. */
export const offerReceivedImages = (ids: readonly string[]) => offer("received", ids);

/** Offers the image records clipboard collection created; an id offered before is left alone. */
export const offerCollectedImages = (ids: readonly string[]) => offer("collected", ids);

/** Test seam. */
export function resetReceivedImagesForTests(): void {
  offered.clear();
  held = [];
}
