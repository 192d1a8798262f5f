// The settings record and the startup status asked for when the main window's script starts,
// both at once and before the settings store's own code has loaded; the store's first load takes
// the answers (store.ts `loadSettingsOnce`), and the start reads them beside it.
import { getStartupStatus, loadSettings } from "./api";
import { applyStartupStatus, normalizeSettings, type AppSettings } from "./normalize";

let early: { settings: Promise<unknown>; status: Promise<unknown> } | null = null;

/**
 * Sends both reads; resolves to the settings as the store will hold them once loaded (null when
 * the record could not be read: the store then reports it).
 */
export function readSettingsEarly(): Promise<AppSettings | null> {
  const settings = loadSettings();
  const status = getStartupStatus();
  status.catch(() => undefined);
  early = { settings, status };
  return settings.then(
    async (record) => {
      const loaded = normalizeSettings(record);
      // A failed status leaves the record's own flags, as the store's load does.
      await status.then(
        (answer) => applyStartupStatus(loaded, answer as Parameters<typeof applyStartupStatus>[1]),
        () => undefined,
      );
      return loaded;
    },
    () => null,
  );
}

/** The early answers, once. */
export function takeEarlySettings(): { settings: Promise<unknown>; status: Promise<unknown> } | null {
  const taken = early;
  early = null;
  return taken;
}
