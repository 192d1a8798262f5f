// The settings record and the startup status asked for when the main window's script starts,
// both at once and before the settings store's own code has loaded; the store's first load takes
// the answers (store.ts `loadSettingsOnce`).
import { invoke } from "../ipc";

let early: { settings: Promise<unknown>; status: Promise<unknown> } | null = null;

export function readSettingsEarly(): void {
  const settings = invoke("load_settings");
  const status = invoke("get_startup_status");
  // Their failures are the taker's to show.
  settings.catch(() => undefined);
  status.catch(() => undefined);
  early = { settings, status };
}

/** The early answers, once. */
export function takeEarlySettings(): { settings: Promise<unknown>; status: Promise<unknown> } | null {
  const taken = early;
  early = null;
  return taken;
}
