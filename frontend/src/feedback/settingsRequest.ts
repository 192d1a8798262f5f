// Requests that open the settings dialog at a place: a tab (and sub-tab), the collection
// section with its locating ring, or the recording panel of the Screenshots tab. The last
// request is kept with a sequence number, so a dialog that mounts later still answers it.

export interface SettingsRequest {
  tab: string;
  subtab?: string;
  focus?: "screenshot_recording";
  /** Marks the clipboard-collection section with the locating ring. */
  collection?: boolean;
}

export const SETTINGS_REQUEST = "tessmark:settings-request";

let last: { sequence: number; request: SettingsRequest } | null = null;

export function requestSettings(request: SettingsRequest): void {
  last = { sequence: (last?.sequence ?? 0) + 1, request };
  window.dispatchEvent(new CustomEvent(SETTINGS_REQUEST, { detail: last }));
}

export const lastSettingsRequest = () => last;
