// Images that LAN sync created on this device are offered once each to automatic recognition:
// queued while OCR and `auto_ocr_on_receive` are on; ids that arrive before the settings have
// loaded wait for them. The queue reads each record again before it runs.
import { currentSettings, settingsLoaded, subscribeSettings } from "../settings/settingsStore";
import { enqueueOcr, newQueueItem } from "./ocrQueue";
import { receivePreferenceRevision } from "./receivePreference";

const offered = new Set<string>();
let held: string[] = [];

function queueReceived(ids: readonly string[]): void {
  const s = currentSettings();
  if (!s.ocr_enabled || !s.auto_ocr_on_receive) return;
  for (const recordId of ids) {
    enqueueOcr(
      newQueueItem({ captureId: null, copyMode: "none", forceOcr: false, skipOcr: false, origin: "received", recordId, receiveRevision: receivePreferenceRevision() }),
    );
  }
}

subscribeSettings(() => {
  if (held.length === 0 || !settingsLoaded()) return;
  const ids = held;
  held = [];
  queueReceived(ids);
});

/** Offers the created image ids; an id offered before is left alone. */
export function offerReceivedImages(ids: readonly string[]): void {
  const fresh: string[] = [];
  for (const id of ids) {
    if (typeof id !== "string" || id === "" || offered.has(id)) continue;
    offered.add(id);
    fresh.push(id);
  }
  if (fresh.length === 0) return;
  if (!settingsLoaded()) {
    held.push(...fresh);
    return;
  }
  queueReceived(fresh);
}

/** Test seam. */
export function resetReceivedImagesForTests(): void {
  offered.clear();
  held = [];
}
