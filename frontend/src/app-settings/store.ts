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

import {
  DEFAULT_SETTINGS,
  LOCAL_OUTPUT_SHORTCUTS,
  OLLAMA_OUTPUT_SHORTCUTS,
  normalizePrivacyManagement,
  type CopyMode,
  type OutputShortcuts,
} from "./defaults";

export { DEFAULT_SETTINGS } from "./defaults";
export type { CopyMode, OcrEngine, OutputShortcuts } from "./defaults";

export type AppSettings = typeof DEFAULT_SETTINGS & Record<string, unknown>;
export type LoadState = "loading" | "ready" | "error";

const SOUNDS = ["pluck", "tap", "tick", "soft", "chime", "bright"];


const ONLY_TRUE = [
  "text_paste_save_versions",
  "privacy_model_china_mirror",
  "privacy_model_proxy_enabled",
  "auto_switch_workspace",
  "clipboard_collection_shortcut_enabled",
  "text_paste_image_size_limit_enabled",
  "clipboard_collection_enabled",
  "notification_sound_enabled",
  "delete_ocr_files_immediately",
  "delete_paste_files_immediately",
  "delete_path_files_immediately",
  "lan_transfer_save_received_text",
  "lan_transfer_sidebar_compact",
  "lan_transfer_copy_received_text",
  "lan_transfer_copy_received_files",
  "lan_sync_copy_received_image_paths",
  "lan_sync_copy_received_paste_paths",
  "lan_sync_copy_received_file_paths",
  "lan_sync_receive_sound_enabled",
  "screenshot_merge_shortcut_enabled",
  "recording_hud_hide_on_capture",
  "freeze_on_screenshot",
];
const UNLESS_FALSE = [
  "auto_ocr_on_receive",
  "auto_switch_workspace_background",
  "notify_clipboard_collection_toggle",
  "clipboard_collection_text",
  "clipboard_collection_images",
  "clipboard_collection_files",
  "notification_system_enabled",
  "lan_sync_keep_received_badges",
  "check_updates_on_startup",
  "recording_hud_enabled",
];
const BOOLEAN_OR_FALSE = [
  "print_screen_auto_recovery_enabled",
  "launch_at_startup_as_administrator",
  "screenshot_annotate_shortcut_enabled",
  "scroll_capture_shortcut_enabled",
  "mac_style",
];
const SHORTCUT_TEXTS = ["clipboard_collection_shortcut", "screenshot_annotate_shortcut", "screenshot_merge_shortcut", "scroll_capture_shortcut"];
const ENUMS: Record<string, string[]> = {
  accent_color: ["emerald", "ocean", "indigo", "violet", "berry"],
  surface_style: ["glass", "classic"],
  startup_page: ["image", "paste", "path", "transfer", "ai"],
  ocr_prompt_preset: ["auto", "custom", "general", "table", "code", "formula", "plaintext"],
  ocr_prompt_profile: ["auto", "generic", "glm_ocr", "hunyuan_ocr"],
  screenshot_shortcut_capture_mode: ["region", "scroll_manual", "scroll_auto"],
  scroll_capture_shortcut_mode: ["manual", "auto"],
  scroll_capture_auto_scroll_speed: ["normal", "slow", "fast"],
  ocr_engine: ["local", "ollama", "llama_cpp"],
  local_ocr_reading_order: ["single_column", "multi_column"],
  local_ocr_text_format: ["lines", "paragraphs", "single_line", "indented"],
  image_dedup_mode: ["sha256", "pixels"],
  text_paste_copy_mode: ["path", "text"],
  history_retention_mode: ["archive", "keep"],
  lan_sync_receive_sound: ["soft", ...SOUNDS.filter((s) => s !== "soft")],
  screenshot_copy_mode: ["image_path", "none", "image", "ocr_markdown", "ocr_plaintext"],
};
const OUTPUT_MODES: CopyMode[] = ["none", "image", "image_path", "ocr_markdown", "ocr_plaintext"];

function ranged(value: unknown, min: number, max: number, fallback: number): number {
  const n = Math.round(Number(value));
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}
function clamped(value: unknown, min: number, max: number, fallback: number): number {
  const n = Number(value);
  return Number.isFinite(n) ? Math.min(max, Math.max(min, Math.round(n))) : fallback;
}
function idList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is string => typeof v === "string" && v.length > 0))];
}

/** The loaded object with defaults for missing keys and every value within its rules. */
export function normalizeSettings(loaded: unknown): AppSettings {
  const raw = loaded && typeof loaded === "object" && !Array.isArray(loaded) ? { ...(loaded as Record<string, unknown>) } : {};
  const legacySoundEnabled = raw.clipboard_collection_sound_enabled;
  const legacySound = raw.clipboard_collection_sound;
  delete raw.clipboard_collection_sound_enabled;
  delete raw.clipboard_collection_sound;
  delete raw.notify_clipboard_collection;
  const s: Record<string, unknown> = { ...DEFAULT_SETTINGS, ...raw };

  s.clipboard_collection_enabled = raw.clipboard_collection_enabled === true;
  s.privacy_model_proxy_enabled =
    typeof raw.privacy_model_proxy_enabled === "boolean"
      ? raw.privacy_model_proxy_enabled
      : typeof raw.privacy_model_proxy_url === "string" && raw.privacy_model_proxy_url.trim() !== "";
  s.text_paste_image_size_limit_enabled =
    typeof raw.text_paste_image_size_limit_enabled === "boolean"
      ? raw.text_paste_image_size_limit_enabled
      : typeof raw.text_paste_max_image_mb === "number" && raw.text_paste_max_image_mb > 0 && raw.text_paste_max_image_mb !== 10;
  s.notification_system_enabled = raw.notification_system_enabled !== false;
  s.notify_ocr_done = raw.notify_ocr_done !== false;
  s.notification_sound_enabled = "notification_sound_enabled" in raw ? raw.notification_sound_enabled === true : legacySoundEnabled === true;
  const sound = "notification_sound" in raw ? raw.notification_sound : legacySound;
  s.notification_sound = typeof sound === "string" && SOUNDS.includes(sound) ? sound : "pluck";

  for (const key of ONLY_TRUE) s[key] = s[key] === true;
  for (const key of UNLESS_FALSE) s[key] = s[key] !== false;
  for (const key of BOOLEAN_OR_FALSE) s[key] = typeof s[key] === "boolean" ? s[key] : false;
  s.screenshot_dedup_enabled = typeof s.screenshot_dedup_enabled === "boolean" ? s.screenshot_dedup_enabled : true;
  s.ocr_toolbar_collapsed = typeof s.ocr_toolbar_collapsed === "boolean" ? s.ocr_toolbar_collapsed : null;
  for (const key of SHORTCUT_TEXTS) {
    if (typeof s[key] !== "string" || (s[key] as string).trim() === "") s[key] = (DEFAULT_SETTINGS as Record<string, unknown>)[key];
  }
  for (const [key, allowed] of Object.entries(ENUMS)) {
    if (!allowed.includes(s[key] as string)) s[key] = allowed[0];
  }
  s.language = resolveLanguage(s.language);
  s.text_paste_max_image_mb = clamped(s.text_paste_max_image_mb, 1, 512, 10);
  s.capture_diagnostics_retention_days = clamped(s.capture_diagnostics_retention_days, 1, 365, 14);
  s.history_archive_days = ranged(s.history_archive_days, 1, 365, 30);
  s.max_history_count = ranged(s.max_history_count, 1, 5000, 50);
  s.text_paste_history_limit = ranged(s.text_paste_history_limit, 1, 5000, 200);
  s.path_ref_history_limit = ranged(s.path_ref_history_limit, 1, 10000, 200);
  s.privacy_recent_cleared_at =
    Number.isSafeInteger(s.privacy_recent_cleared_at) && (s.privacy_recent_cleared_at as number) >= 0 ? s.privacy_recent_cleared_at : 0;
  if (typeof s.privacy_model_proxy_url !== "string") s.privacy_model_proxy_url = "";
  for (const key of ["hidden_tag_ids", "hidden_source_app_ids", "tag_display_order"]) s[key] = idList(s[key]);
  const order = Array.isArray(s.text_paste_detection_order) ? s.text_paste_detection_order.filter((v) => v === "image" || v === "text") : [];
  s.text_paste_detection_order = order.length === 2 && order.includes("image") && order.includes("text") ? order : ["image", "text"];
  const sources = (s.recording_sources && typeof s.recording_sources === "object" ? s.recording_sources : {}) as Record<string, unknown>;
  s.recording_sources = {
    screenshot: sources.screenshot !== false,
    paste: sources.paste === true,
    path_reference: sources.path_reference === true,
    clipboard: sources.clipboard === true,
  };
  for (const [key, fallback] of [
    ["local_screenshot_output_shortcuts", LOCAL_OUTPUT_SHORTCUTS],
    ["ollama_screenshot_output_shortcuts", OLLAMA_OUTPUT_SHORTCUTS],
  ] as const) {
    const stored = (s[key] && typeof s[key] === "object" ? s[key] : {}) as Record<string, unknown>;
    const map = {} as OutputShortcuts;
    for (const mode of OUTPUT_MODES) map[mode] = typeof stored[mode] === "string" ? (stored[mode] as string) : fallback[mode];
    s[key] = map;
  }
  (s.local_screenshot_output_shortcuts as OutputShortcuts).ocr_markdown = "";
  if (s.ocr_engine === "local" && s.screenshot_copy_mode === "ocr_markdown") s.screenshot_copy_mode = "ocr_plaintext";
  s.privacy_management = normalizePrivacyManagement(s.privacy_management);
  if (!s.record_toolbar_preferences || typeof s.record_toolbar_preferences !== "object") s.record_toolbar_preferences = {};
  for (const key of ["clipboard_collection_sync", "notify_copy", "screenshot_merge_idle_minutes"]) delete s[key];
  return s as AppSettings;
}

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
        const status = (await (early?.status ?? getStartupStatus())) as StartupStatus | null;
        loaded.launch_at_startup = status?.enabled === true;
        loaded.launch_at_startup_as_administrator = status?.enabled === true && status?.administrator === true;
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
