// The front end's default settings object: the values used before the first load and for every
// key a loaded object lacks. The values are the back end's table's own (backendDefaults.ts, written
// from it); this file gives them the types the views use and derives the shared pieces from them.
import { BACKEND_DEFAULTS } from "./backendDefaults";
import type { RecordKind } from "../records/reference";

export type CopyMode = "none" | "image" | "image_path" | "ocr_markdown" | "ocr_plaintext";
export type OcrEngine = "local" | "ollama" | "llama_cpp";
export type OutputShortcuts = Record<CopyMode, string>;

export const LOCAL_OUTPUT_SHORTCUTS: OutputShortcuts = BACKEND_DEFAULTS.local_screenshot_output_shortcuts;
export const OLLAMA_OUTPUT_SHORTCUTS: OutputShortcuts = BACKEND_DEFAULTS.ollama_screenshot_output_shortcuts;

// Every category the privacy model knows, as a brand-new settings object enables them.
const PRIVACY_CATEGORIES: readonly string[] = Object.freeze([...BACKEND_DEFAULTS.privacy_management.model_categories.morvanta_guard]);

// The record toolbars' actions: each kind's default layout holds every one, in its place.
export const RECORD_TOOLBAR_ACTIONS: readonly string[] = Object.freeze([...BACKEND_DEFAULTS.record_toolbar_preferences.ocr.order]);
export const SELECTION_TOOLBAR_ACTIONS: readonly string[] = Object.freeze([...BACKEND_DEFAULTS.record_toolbar_preferences.selection.order]);
export type ToolbarKind = RecordKind | "selection";
export interface ToolbarLayout {
  order: string[];
  hidden: string[];
}

export function defaultToolbarLayout(kind: ToolbarKind): ToolbarLayout {
  const layout = BACKEND_DEFAULTS.record_toolbar_preferences[kind];
  return { order: [...layout.order], hidden: [...layout.hidden] };
}

/** The values used before the first load and for every key a loaded object lacks. */
export const DEFAULT_SETTINGS = {
  ...BACKEND_DEFAULTS,
  privacy_management: BACKEND_DEFAULTS.privacy_management as Record<string, unknown>,
  ocr_engine: BACKEND_DEFAULTS.ocr_engine as OcrEngine,
  ocr_toolbar_collapsed: BACKEND_DEFAULTS.ocr_toolbar_collapsed as boolean | null,
  screenshot_copy_mode: BACKEND_DEFAULTS.screenshot_copy_mode as CopyMode,
  local_screenshot_output_shortcuts: LOCAL_OUTPUT_SHORTCUTS,
  ollama_screenshot_output_shortcuts: OLLAMA_OUTPUT_SHORTCUTS,
  hidden_tag_ids: BACKEND_DEFAULTS.hidden_tag_ids as string[],
  custom_prompt_templates: BACKEND_DEFAULTS.custom_prompt_templates as Array<{ id: string; name: string; prompt: string }>,
  hidden_source_app_ids: BACKEND_DEFAULTS.hidden_source_app_ids as string[],
  tag_display_order: BACKEND_DEFAULTS.tag_display_order as string[],
  record_toolbar_preferences: BACKEND_DEFAULTS.record_toolbar_preferences as Record<string, unknown>,
};

/** The privacy sub-record as the views keep it: every field within its rules. */
export function normalizePrivacyManagement(raw: unknown): Record<string, unknown> {
  const value = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const validProvider = value.model_provider === "morvanta_guard";
  const modelEnabled = validProvider && value.model_enabled === true;
  const stored = new Set<string>();
  const categories = (value.model_categories as Record<string, unknown> | undefined)?.morvanta_guard;
  if (Array.isArray(categories)) {
    for (const c of categories) {
      if (c === "account_number") stored.add("account").add("payment_card");
      else if (c === "private_url") stored.add("ip_address").add("url");
      else if (typeof c === "string") stored.add(c);
    }
  }
  const kept = PRIVACY_CATEGORIES.filter((c) => stored.has(c));
  const rules = (list: unknown) =>
    Array.isArray(list)
      ? list
          .filter((e) => e && typeof e === "object" && !Array.isArray(e))
          .map((e: Record<string, unknown>) => ({
            id: typeof e.id === "string" ? e.id : "",
            name: typeof e.name === "string" ? e.name : "",
            pattern: typeof e.pattern === "string" ? e.pattern : "",
            enabled: e.enabled === true,
          }))
      : [];
  return {
    display_mode: value.display_mode === "partial" ? "partial" : "full",
    screenshot_mode: value.screenshot_mode === "detect" ? "detect" : "off",
    clipboard_mode: value.clipboard_mode === "detect" ? "detect" : "off",
    model_enabled: modelEnabled,
    combine_rules: modelEnabled && value.combine_rules === true,
    model_provider: "morvanta_guard",
    model_categories: { morvanta_guard: kept.length > 0 ? kept : [...PRIVACY_CATEGORIES] },
    custom_regex_rules: rules(value.custom_regex_rules),
    builtin_regex_overrides: rules(value.builtin_regex_overrides),
  };
}
