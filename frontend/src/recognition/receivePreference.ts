import { currentSettings, subscribeSettings } from "../app-settings";
// The receive preference's revision: it grows whenever automatic recognition of received images
// is switched, so an image queued under the old choice is not recognised under the new one.

let revision = 0;
let last: boolean | null = null;

subscribeSettings(() => {
  const now = currentSettings().auto_ocr_on_receive;
  if (last !== null && now !== last) revision += 1;
  last = now;
});

export function receivePreferenceRevision(): number {
  return revision;
}
