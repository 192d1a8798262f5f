// The main window's one copy of the application settings: loaded once, normalised, shared by
// every view through a module-level store, and written back through one queue so that two saves
// never overtake each other. Settings that a back-end service owns go through its own command.
// Nothing is written before a successful load, so defaults never overwrite the user's file.
import { useSyncExternalStore } from "react";
import { loadLanguageTable, resolveLanguage, translator, type MessageKey } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { provideNotificationSettings } from "../feedback/toast";
import {
  getStartupStatus,
  loadSettings,
  type StartupStatus,
  saveSettingsCommand,
  setAppDiagnosticsEnabled,
  setCaptureDiagnosticsEnabled,
  setCaptureDiagnosticsRetentionDays,
  setClipboardCollectionEnabled,
  setImageDedupPreferences,
  setStartupMode,
  toggleShortcutEnabled,
  updateScreenshotShortcutCaptureMode,
  updateScrollCaptureShortcutMode,
  updateTrayLanguage,
} from "./api";
import { listenerSet } from "../state/listenerSet";
import { takeEarlySettings } from "./earlyRead";

import { DEFAULT_SETTINGS } from "./defaults";
import { applyStartupStatus, normalizeSettings, type AppSettings } from "./normalize";

export { DEFAULT_SETTINGS } from "./defaults";
export type { CopyMode, OcrEngine, OutputShortcuts } from "./defaults";

export { normalizeSettings, type AppSettings } from "./normalize";
export type LoadState = "loading" | "ready" | "error";

// ---- the store ----

const ENGINE_KEYS = ["ocr_engine", "selected_model", "ollama_host", "llama_cpp_model", "llama_cpp_host", "ocr_prompt_profile", "ocr_prompt_preset", "custom_prompt"];
const LOAD_ENGINE_KEYS = ENGINE_KEYS.slice(0, 5);
// What a queued recognition depends on: a change makes queued images wait for the user.
const OCR_CONFIG_KEYS = ["ocr_enabled", ...LOAD_ENGINE_KEYS];

const SHORTCUT_IDS: Record<string, string> = {
  screenshot_shortcut_enabled: "screenshot",
  screenshot_annotate_shortcut_enabled: "screenshot_annotate",
  screenshot_merge_shortcut_enabled: "screenshot_merge",
  scroll_capture_shortcut_enabled: "scroll_capture",
  clipboard_collection_shortcut_enabled: "clipboard_collection",
  text_paste_shortcut_enabled: "text_paste",
  path_ref_shortcut_enabled: "path_reference",
  toggle_window_shortcut_enabled: "toggle_window",
};
const APPLY_ONLY = new Set([
  "screenshot_shortcut",
  "screenshot_annotate_shortcut",
  "screenshot_merge_shortcut",
  "scroll_capture_shortcut",
  "clipboard_collection_shortcut",
  "text_paste_shortcut",
  "path_ref_shortcut",
  "toggle_window_shortcut",
  "local_screenshot_output_shortcuts",
  "ollama_screenshot_output_shortcuts",
]);

/** How the store tells the user of a failure: a toast of a kind with its text. */
export type SettingsNotice = (kind: "error" | "warning", text: string) => void;

interface StoreState {
  settings: AppSettings;
  loadState: LoadState;
  loaded: boolean;
  lastError: string;
  attempted: boolean;
  inflight: Promise<boolean> | null;
  engineRevision: number;
  ocrConfigRevision: number;
  // Switch-offs of notification settings since the page started (feedback guards read them).
  switchOffs: Record<string, number>;
  shortcutErrors: Record<string, MessageKey>;
}

function freshState(): StoreState {
  return {
    settings: { ...DEFAULT_SETTINGS } as AppSettings,
    loadState: "loading",
    loaded: false,
    lastError: "",
    attempted: false,
    inflight: null,
    engineRevision: 0,
    ocrConfigRevision: 0,
    switchOffs: {},
    shortcutErrors: {},
  };
}

const state: StoreState = freshState();
// A new object per change, so that hooks over the store see the change.
let snapshot = { ...state };
const subscribers = listenerSet();
let queue: Promise<unknown> = Promise.resolve();
let notice: SettingsNotice = (kind, text) => (kind === "error" ? console.error(text) : console.warn(text));

function notify(): void {
  snapshot = { ...state };
  subscribers.notify();
}

/** Runs a job after every job queued before it; a failed job does not break the chain. */
function enqueue<T>(job: () => Promise<T>): Promise<T> {
  const run = queue.then(job, job);
  queue = run.catch(() => undefined);
  return run;
}

function text(key: MessageKey, ...args: unknown[]): string {
  return translator(resolveLanguage(state.settings.language))(key, ...(args as string[]));
}

export function setSettingsNotice(next: SettingsNotice): () => void {
  notice = next;
  return () => {
    if (notice === next) notice = (kind, t) => (kind === "error" ? console.error(t) : console.warn(t));
  };
}

export function subscribeSettings(subscriber: () => void): () => void {
  return subscribers.subscribe(subscriber);
}

export function settingsSnapshot(): Readonly<StoreState> {
  return snapshot;
}

export function currentSettings(): AppSettings {
  return state.settings;
}

export function settingsLoaded(): boolean {
  return state.loaded && state.loadState !== "loading";
}

// Notifications re-check these settings after every await.
provideNotificationSettings({ loaded: settingsLoaded, values: currentSettings, switchOffs: () => snapshot.switchOffs });

/** Lays a patch over the settings (the common end of every successful write). */
function applyPatch(patch: Record<string, unknown>): void {
  const before = state.settings;
  const next = { ...before, ...patch } as AppSettings;
  if (next.ocr_engine === "local" && next.screenshot_copy_mode === "ocr_markdown") next.screenshot_copy_mode = "ocr_plaintext";
  if (ENGINE_KEYS.some((k) => !Object.is(before[k], next[k]))) state.engineRevision += 1;
  if (OCR_CONFIG_KEYS.some((k) => !Object.is(before[k], next[k]))) state.ocrConfigRevision += 1;
  for (const [key, value] of Object.entries(next)) {
    if (before[key] === true && value === false) state.switchOffs[key] = (state.switchOffs[key] ?? 0) + 1;
  }
  state.settings = next;
  notify();
}

/** Takes a value a service reported as its own (it was stored by that service, not here). */
export function applySettingsLocally(patch: Record<string, unknown>): void {
  if (!settingsLoaded()) return;
  if (Object.entries(patch).some(([key, value]) => !Object.is(state.settings[key], value))) applyPatch(patch);
}

/** Loads once; `force` is the retry after a failed load. */
export function loadSettingsOnce(force = false): Promise<boolean> {
  if (state.inflight) return state.inflight;
  if (state.loaded) return Promise.resolve(true);
  if (state.attempted && !force) return Promise.resolve(false);
  state.attempted = true;
  state.loadState = "loading";
  notify();
  const run = enqueue(async () => {
    try {
      const early = takeEarlySettings();
      const loaded = normalizeSettings(await (early?.settings ?? loadSettings()));
      try {
        applyStartupStatus(loaded, (await (early?.status ?? getStartupStatus())) as StartupStatus | null);
      } catch (error) {
        notice("error", translator(resolveLanguage(loaded.language))("settings_startup_status_failed", errorText(error)));
      }
      if (LOAD_ENGINE_KEYS.some((k) => !Object.is(state.settings[k], loaded[k]))) state.engineRevision += 1;
      if (OCR_CONFIG_KEYS.some((k) => !Object.is(state.settings[k], loaded[k]))) state.ocrConfigRevision += 1;
      // A settings reload counts as a switch-off for feedback that was waiting on them.
      state.switchOffs.__reload = (state.switchOffs.__reload ?? 0) + 1;
      state.settings = loaded;
      state.lastError = "";
      state.loaded = true;
      return true;
    } catch (error) {
      state.loaded = false;
      state.lastError = errorText(error).slice(0, 300);
      return false;
    } finally {
      state.loadState = state.loaded ? "ready" : "error";
      state.inflight = null;
      notify();
    }
  });
  state.inflight = run;
  return run;
}

export const retryLoadSettings = () => loadSettingsOnce(true);

/**
 * TEST-ONLY path (the frame's TEST_SETTINGS_EVENT): reads the settings file again after a test
 * wrote it with `save_settings`; the page otherwise loads its settings exactly once.
 */
export async function reloadSettingsForTests(): Promise<boolean> {
  // A first load still under way may have read the file before the test wrote it.
  if (state.inflight) await state.inflight;
  state.loaded = false;
  state.attempted = false;
  return loadSettingsOnce();
}

/** Applies a partial object at once and saves the whole object; rolls its own keys back on failure. */
export async function saveSettings(patch: Record<string, unknown>): Promise<boolean> {
  if (!settingsLoaded()) return false;
  const previous: Record<string, unknown> = {};
  const changed: string[] = [];
  for (const [key, value] of Object.entries(patch)) {
    if (!Object.is(state.settings[key], value)) {
      previous[key] = state.settings[key];
      changed.push(key);
    }
  }
  applyPatch(patch);
  const written: Record<string, unknown> = {};
  for (const key of changed) written[key] = state.settings[key];
  try {
    await enqueue(() => saveSettingsCommand({ settingsData: state.settings }));
    return true;
  } catch (error) {
    const rollback: Record<string, unknown> = {};
    for (const key of changed) if (Object.is(state.settings[key], written[key])) rollback[key] = previous[key];
    if (Object.keys(rollback).length > 0) applyPatch(rollback);
    console.error("Failed to save settings:", error);
    notice("error", text("settings_save_failed"));
    return false;
  }
}

/** Changes one setting through the road its key needs. */
export async function updateSetting(key: string, value: unknown): Promise<boolean> {
  if (!settingsLoaded()) return false;
  const s = state.settings;
  try {
    if (key === "screenshot_dedup_enabled" || key === "image_dedup_mode") {
      const preferences = { screenshot_dedup_enabled: s.screenshot_dedup_enabled, image_dedup_mode: s.image_dedup_mode, [key]: value };
      try {
        await enqueue(() => setImageDedupPreferences({ preferences }));
      } catch (error) {
        notice("error", text("settings_save_failed"));
        throw error;
      }
      applyPatch(preferences);
      return true;
    }
    if (key === "clipboard_collection_enabled") {
      try {
        await enqueue(() => setClipboardCollectionEnabled({ enabled: value }));
      } catch (error) {
        notice("error", text("settings_save_failed"));
        throw error;
      }
      applyPatch({ [key]: value });
      return true;
    }
    if (key === "launch_at_startup" || key === "launch_at_startup_as_administrator") {
      const enabled = key === "launch_at_startup" ? value === true : s.launch_at_startup;
      const administrator = key === "launch_at_startup_as_administrator" ? value === true : enabled && s.launch_at_startup_as_administrator;
      try {
        const answer = await enqueue(() => setStartupMode({ enabled, administrator }));
        applyPatch({
          launch_at_startup: answer?.enabled === true,
          launch_at_startup_as_administrator: answer?.enabled === true && answer?.administrator === true,
        });
        return true;
      } catch (error) {
        notice("error", text("settings_startup_update_failed", errorText(error)));
        void enqueue(async () => {
          const status = await getStartupStatus();
          applyPatch({
            launch_at_startup: status?.enabled === true,
            launch_at_startup_as_administrator: status?.enabled === true && status?.administrator === true,
          });
        }).catch(() => undefined);
        return false;
      }
    }
    if (key === "app_diagnostics_enabled" || key === "capture_diagnostics_enabled") {
      try {
        await (key === "app_diagnostics_enabled" ? setAppDiagnosticsEnabled : setCaptureDiagnosticsEnabled)({ enabled: value });
      } catch (error) {
        console.error("Failed to toggle capture diagnostics:", error);
        notice("error", text("diagnostics_toggle_failed"));
        return false;
      }
      applyPatch({ [key]: value });
      return true;
    }
    if (key === "capture_diagnostics_retention_days") {
      const n = Number(value);
      try {
        if (!Number.isFinite(n)) throw new Error("retention days must be a number");
        const days = Math.min(365, Math.max(1, Math.round(n)));
        await setCaptureDiagnosticsRetentionDays({ days });
        applyPatch({ [key]: days });
        return true;
      } catch (error) {
        console.error("Failed to update capture diagnostics retention:", error);
        notice("error", text("diagnostics_retention_update_failed"));
        return false;
      }
    }
    if (key === "language") {
      const language = resolveLanguage(value);
      // The window switches once the language's texts are in; without them it stays as it is.
      try {
        await loadLanguageTable(language);
      } catch (error) {
        console.error("Failed to load the language's texts:", error);
        notice("error", text("language_load_failed"));
        return false;
      }
      const saved = await saveSettings({ language });
      if (saved) void updateTrayLanguage({ language }).catch(() => undefined);
      return saved;
    }
    if (key in SHORTCUT_IDS) {
      delete state.shortcutErrors[key];
      try {
        await toggleShortcutEnabled({ key: SHORTCUT_IDS[key], enabled: value });
      } catch (error) {
        console.error("Failed to toggle shortcut:", error);
        if (value === true) {
          state.shortcutErrors[key] = /already registered|os error 1409|duplicate shortcut/i.test(errorText(error))
            ? "shortcut_enable_conflict"
            : "shortcut_enable_unavailable";
          notify();
        } else {
          notice("error", text("shortcut_update_failed"));
        }
        return false;
      }
      applyPatch({ [key]: value });
      return true;
    }
    if (key === "screenshot_shortcut_capture_mode" || key === "scroll_capture_shortcut_mode") {
      try {
        await (key === "screenshot_shortcut_capture_mode" ? updateScreenshotShortcutCaptureMode : updateScrollCaptureShortcutMode)({ mode: value });
      } catch (error) {
        console.error("Failed to update shortcut capture mode:", error);
        notice("error", text("shortcut_update_failed"));
        return false;
      }
      applyPatch({ [key]: value });
      return true;
    }
    if (APPLY_ONLY.has(key)) {
      applyPatch({ [key]: value });
      return true;
    }
    return await saveSettings({ [key]: value });
  } catch {
    return false;
  }
}

/** Resolves once no write is queued any more. */
export async function settingsQueueIdle(): Promise<void> {
  for (;;) {
    const tail = queue;
    await tail;
    if (tail === queue) return;
  }
}

/** The host and model of the engine in use; remote engines are the two model servers. */
export const isRemoteEngine = (engine: string) => engine === "ollama" || engine === "llama_cpp";
export const engineHost = (s: AppSettings) => (s.ocr_engine === "llama_cpp" ? s.llama_cpp_host : s.ollama_host);
export const engineModel = (s: AppSettings) => (s.ocr_engine === "llama_cpp" ? s.llama_cpp_model : s.selected_model);
export const engineModelKey = (engine: string) => (engine === "llama_cpp" ? "llama_cpp_model" : "selected_model");

/** The settings store as React state: every view sees the same object. */
export function useSettings() {
  const snap = useSyncExternalStore(subscribeSettings, settingsSnapshot);
  return {
    settings: snap.settings,
    loadState: snap.loadState,
    loaded: snap.loaded,
    lastError: snap.lastError,
    engineRevision: snap.engineRevision,
    ocrConfigRevision: snap.ocrConfigRevision,
    shortcutErrors: snap.shortcutErrors,
    saveSettings,
    updateSetting,
    retryLoad: retryLoadSettings,
  };
}

/** Test seam: forgets everything, as a new page would start. */
export function resetSettingsStoreForTests(): void {
  Object.assign(state, freshState());
  queue = Promise.resolve();
  notify();
}
