// The content preferences of this window (workspace order and browse mode): loaded once on first
// use, one request at a time; saves are refused before the load and while another save runs.
import { useEffect, useSyncExternalStore } from "react";
import { DEFAULT_PREFERENCES, normalizePreferences, type BrowseMode, type ContentPreferences, type WorkspaceId } from "./workspaceOrder";
import { getContentPreferences, saveContentPreferencesCommand } from "./api";
import { listenerSet } from "../state/listenerSet";

export interface PreferencesState {
  value: ContentPreferences;
  loaded: boolean;
  loading: boolean;
  saving: boolean;
  /** The last load or save failure (its text stays in the page); null after a success. */
  error: { during: "load" | "save"; cause: unknown } | null;
}

const INITIAL: PreferencesState = { value: DEFAULT_PREFERENCES, loaded: false, loading: false, saving: false, error: null };
let state: PreferencesState = INITIAL;
let pendingLoad: Promise<boolean> | null = null;
const subscribers = listenerSet();

function publish(change: Partial<PreferencesState>): void {
  state = { ...state, ...change };
  subscribers.notify();
}

export function preferencesSnapshot(): PreferencesState {
  return state;
}

export function subscribePreferences(subscriber: () => void): () => void {
  return subscribers.subscribe(subscriber);
}

/** Loads the preferences unless they are loaded; a running load is shared. `force` reloads (retry). */
export function loadContentPreferences(force = false): Promise<boolean> {
  if (pendingLoad) return pendingLoad;
  if (state.loaded && !force) return Promise.resolve(true);
  publish({ loading: true });
  const run = (async () => {
    try {
      const value = normalizePreferences(await getContentPreferences());
      if (!value) throw new Error("content_preferences_load_failed");
      // A save that finished meanwhile holds the newer value.
      if (!state.loaded || force) publish({ value, loaded: true, error: null });
      return true;
    } catch (cause) {
      publish({ error: { during: "load", cause } });
      return false;
    } finally {
      pendingLoad = null;
      publish({ loading: false });
    }
  })();
  pendingLoad = run;
  return run;
}

/** Saves the given fields (the others are kept); true when the back end stored them. */
export async function saveContentPreferences(change: { workspaceOrder?: WorkspaceId[]; browseMode?: BrowseMode }): Promise<boolean> {
  if (!state.loaded || state.saving) return false;
  publish({ saving: true });
  try {
    const answer = await saveContentPreferencesCommand({
      workspaceOrder: change.workspaceOrder ?? null,
      browseMode: change.browseMode ?? null,
    });
    const value = normalizePreferences(answer);
    if (!value) throw new Error("content_preferences_save_failed");
    publish({ value, error: null });
    return true;
  } catch (cause) {
    publish({ error: { during: "save", cause } });
    return false;
  } finally {
    publish({ saving: false });
  }
}

/** The store for a view: starts the first load when a view first needs it. */
export function useContentPreferences(): PreferencesState {
  const current = useSyncExternalStore(subscribePreferences, preferencesSnapshot, preferencesSnapshot);
  useEffect(() => {
    if (!state.loaded && !state.loading && !state.error) void loadContentPreferences();
  }, []);
  return current;
}

/** Test seam. */
export function resetContentPreferencesForTests(): void {
  state = INITIAL;
  pendingLoad = null;
}
