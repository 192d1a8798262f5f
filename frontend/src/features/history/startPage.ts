// Whether the window opens on the image history, decided as soon as the settings are read: only
// then is its first page asked for early (firstPage.ts).
import { currentSettings } from "../../app-settings";
import { loadContentPreferences, preferencesSnapshot } from "../../workspace-preferences/contentPreferences";
import { askFirstImagePage } from "./api";
import { dropFirstImagePage, firstImagePageAsked } from "./firstPage";

/**
 * Asks for the image list's first page when the start page is the image workspace, unless the
 * kinds are known to be browsed in one list (the combined list stands there then). The browse
 * mode counts only when its read has come by the time the settings have: waiting for it would
 * let the render begin first. `settingsRead` is the window's settings load (defaults when it
 * failed, as the window then shows); nothing is asked once `rendered()`, as the list has then
 * read on its own. A page asked for at boot is waited for instead of asked again, or dropped when
 * the window does not open on it. Resolves once the page asked for and the preferences have come
 * or failed, at once when no page is asked for.
 */
export async function askFirstImagePageIfShown(settingsRead: Promise<unknown>, rendered: () => boolean): Promise<void> {
  const preferencesRead = loadContentPreferences();
  await settingsRead.catch(() => false);
  const preferences = preferencesSnapshot();
  const combined = preferences.loaded && preferences.value.browseMode === "combined";
  // The preferences' answer is waited for too: the first render then draws the same frame at
  // every start (the early screen of the next start is that frame).
  const shown = currentSettings().startup_page === "image" && !combined;
  if (!shown) dropFirstImagePage();
  else if (!rendered()) await Promise.all([firstImagePageAsked() ?? askFirstImagePage(), preferencesRead]);
}
