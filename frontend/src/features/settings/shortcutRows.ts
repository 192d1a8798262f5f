// The action and output shortcut rows: which setting holds each, its update command and
// texts, and the shortcuts a row may not take (the reserved ones).
import type { MessageKey } from "../../i18n/catalogue";
import type { UpdateShortcutCommand } from "./api";
import { isBarePrintScreen } from "./shortcutText";
import { type AppSettings, type CopyMode, type OutputShortcuts } from "../../app-settings";

export interface ActionRow {
  id: string;
  textKey: string;
  enabledKey: string;
  title: MessageKey;
  shortTitle?: MessageKey;
  description: MessageKey;
  command: UpdateShortcutCommand;
}

export const ACTION_ROWS: ActionRow[] = [
  { id: "screenshot", textKey: "screenshot_shortcut", enabledKey: "screenshot_shortcut_enabled", title: "settings_screenshot_shortcut", shortTitle: "settings_screenshot_shortcut_short", description: "settings_screenshot_shortcut_desc", command: "update_global_shortcut" },
  { id: "screenshot_annotate", textKey: "screenshot_annotate_shortcut", enabledKey: "screenshot_annotate_shortcut_enabled", title: "settings_screenshot_annotate_shortcut", shortTitle: "settings_screenshot_annotate_shortcut_short", description: "settings_screenshot_annotate_shortcut_desc", command: "update_screenshot_annotate_shortcut" },
  { id: "screenshot_merge", textKey: "screenshot_merge_shortcut", enabledKey: "screenshot_merge_shortcut_enabled", title: "settings_screenshot_merge_shortcut", description: "settings_screenshot_merge_shortcut_desc", command: "update_screenshot_merge_shortcut" },
  { id: "scroll_capture", textKey: "scroll_capture_shortcut", enabledKey: "scroll_capture_shortcut_enabled", title: "settings_scroll_capture_shortcut", shortTitle: "settings_scroll_capture_shortcut_short", description: "settings_scroll_capture_shortcut_desc", command: "update_scroll_capture_shortcut" },
  { id: "text_paste", textKey: "text_paste_shortcut", enabledKey: "text_paste_shortcut_enabled", title: "settings_text_paste_shortcut", shortTitle: "settings_text_paste_card", description: "settings_text_paste_shortcut_desc", command: "update_text_paste_shortcut" },
  { id: "clipboard_collection", textKey: "clipboard_collection_shortcut", enabledKey: "clipboard_collection_shortcut_enabled", title: "settings_clipboard_collection_shortcut", shortTitle: "settings_clipboard_collection_shortcut_short", description: "settings_clipboard_collection_shortcut_desc", command: "update_clipboard_collection_shortcut" },
  { id: "path_reference", textKey: "path_ref_shortcut", enabledKey: "path_ref_shortcut_enabled", title: "settings_path_ref_shortcut", shortTitle: "settings_path_ref_card", description: "settings_path_ref_shortcut_desc", command: "update_path_ref_shortcut" },
  { id: "toggle_window", textKey: "toggle_window_shortcut", enabledKey: "toggle_window_shortcut_enabled", title: "settings_toggle_window_shortcut", shortTitle: "settings_toggle_window_shortcut_short", description: "settings_toggle_window_shortcut_desc", command: "update_toggle_window_shortcut" },
];

export const actionRow = (id: string) => ACTION_ROWS.find((row) => row.id === id)!;

export const OUTPUT_MODES: CopyMode[] = ["none", "image", "image_path", "ocr_markdown", "ocr_plaintext"];
export type OutputProfile = "local" | "ollama";
export const activeProfile = (s: AppSettings): OutputProfile => (s.ocr_engine === "local" ? "local" : "ollama");
export const profileModes = (profile: OutputProfile) => OUTPUT_MODES.filter((m) => !(profile === "local" && m === "ocr_markdown"));
export const outputMap = (s: AppSettings, profile: OutputProfile) => s[`${profile}_screenshot_output_shortcuts`] as OutputShortcuts;

/** Rows that accept a bare print-screen key. */
export const BARE_PRINT_SCREEN_ROWS = new Set(["screenshot", "screenshot_annotate", "screenshot_merge", "scroll_capture"]);

const unique = (list: string[]) => [...new Set(list.filter((v) => typeof v === "string" && v.trim() !== ""))];

function allOutputs(s: AppSettings): string[] {
  return (["local", "ollama"] as OutputProfile[]).flatMap((profile) => profileModes(profile).map((mode) => outputMap(s, profile)[mode]));
}

export function enabledActionShortcuts(s: AppSettings, except?: string): string[] {
  return ACTION_ROWS.filter((row) => row.id !== except && s[row.enabledKey] === true).map((row) => String(s[row.textKey] ?? ""));
}

/** What an action row may not take: other enabled action shortcuts and every output shortcut. */
export const reservedForAction = (s: AppSettings, id: string) => unique([...enabledActionShortcuts(s, id), ...allOutputs(s)]);

/** What an output row may not take: enabled action shortcuts and the same profile's other modes. */
export function reservedForOutput(s: AppSettings, profile: OutputProfile, mode: CopyMode): string[] {
  const map = outputMap(s, profile);
  return unique([...enabledActionShortcuts(s), ...profileModes(profile).filter((m) => m !== mode).map((m) => map[m])]);
}

/** The print-screen recovery row is shown when an enabled capture shortcut or an active output shortcut is PrintScreen. */
export function usesPrintScreen(s: AppSettings): boolean {
  const capture = ["screenshot", "screenshot_annotate", "scroll_capture"].map(actionRow).some((row) => s[row.enabledKey] === true && isBarePrintScreen(String(s[row.textKey] ?? "")));
  const profile = activeProfile(s);
  return capture || profileModes(profile).some((mode) => isBarePrintScreen(outputMap(s, profile)[mode] ?? ""));
}
