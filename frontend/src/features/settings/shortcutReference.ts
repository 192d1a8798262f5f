// The fixed in-app keys of the quick reference, by context. A row's keys are written as
// alternatives separated by " / ", each a combination joined by "+"; "{name}" stands for a
// translated key name (`shortcut_key_<name>`) or pointer input (`shortcut_input_<name>`).
// Keys are named as Linux names them: Ctrl is the primary modifier, Alt the option one.
import type { MessageKey } from "../../i18n/catalogue";

export type KeyToken = { kind: "key"; text: string } | { kind: "key"; label: MessageKey } | { kind: "input"; label: MessageKey };
export type Combination = KeyToken[];

export interface ReferenceRow {
  keys: Combination[];
  label: MessageKey;
  /** Filled into the label's {0}. */
  labelArg?: string;
  /** The workspace digits: their keys and note follow the current workspace order. */
  workspaceDigits?: true;
}

export type ReferenceContext =
  | "main_window" | "topbar" | "record_selection" | "saved_records" | "pinned_records" | "record_groups"
  | "image_viewer" | "annotator" | "scroll_capture" | "auto_scroll_capture" | "device_transfer" | "shortcut_settings";

const KEY_NAMES = new Set(["enter", "escape", "space"]);

function token(part: string): KeyToken {
  const named = /^\{([a-z_]+)\}$/.exec(part);
  if (!named) return { kind: "key", text: part };
  return KEY_NAMES.has(named[1])
    ? { kind: "key", label: `shortcut_key_${named[1]}` as MessageKey }
    : { kind: "input", label: `shortcut_input_${named[1]}` as MessageKey };
}

/** "Ctrl+Z / Ctrl+Shift+Z" as its alternatives of key tokens. */
export function parseKeys(keys: string): Combination[] {
  return keys.split(" / ").map((alternative) => alternative.split("+").map(token));
}

const row = (keys: string, label: MessageKey, labelArg?: string): ReferenceRow => ({ keys: parseKeys(keys), label, labelArg });

export const REFERENCE_CONTEXTS: ReadonlyArray<{ id: ReferenceContext; label: MessageKey; rows: ReferenceRow[] }> = [
  {
    id: "main_window", label: "shortcut_context_main_window", rows: [
      row("Ctrl+V", "shortcut_paste_image"),
      row("Ctrl+S", "shortcut_save_pasted_text"),
      row("Ctrl+{enter}", "shortcut_start_ocr"),
      { keys: [], label: "shortcut_workspace_numbers", workspaceDigits: true },
      row("Alt+← / →", "shortcut_workspace_reorder"),
      row("↑ / ↓", "shortcut_history_nav"),
      row("← / →", "shortcut_hovered_record_nav"),
      row("← / → / ↑ / ↓", "shortcut_result_record_nav"),
      row("Home / End", "shortcut_record_list_boundary"),
      row("{escape}", "shortcut_close_hover_preview"),
    ],
  },
  {
    id: "topbar", label: "shortcut_context_topbar", rows: [
      row("Alt+1", "lan_ai_title"),
      row("Alt+2", "stats_title"),
      row("Alt+3", "favorites_title"),
      row("Alt+4", "archive_browser_title"),
      row("Alt+5", "tag_manage"),
      row("Alt+6", "lan_sync_title"),
      row("Alt+7", "payment_reward"),
      row("Alt+8", "settings"),
    ],
  },
  {
    id: "record_selection", label: "shortcut_context_record_selection", rows: [
      row("{multiselect}", "shortcut_enter_record_selection"),
      row("{record_click} / {space}", "shortcut_toggle_record_selection"),
      row("Shift+{record_click}", "shortcut_select_record_range"),
      row("{mouse_drag}", "shortcut_drag_select_history"),
      row("{double_click} / {enter}", "shortcut_activate_record"),
      row("{escape}", "shortcut_esc_cancel"),
    ],
  },
  {
    id: "saved_records", label: "shortcut_context_saved_records", rows: [
      row("Ctrl+F", "shortcut_search_saved_records"),
      row("{enter}", "shortcut_apply_saved_record_search"),
      row("{escape}", "shortcut_clear_saved_record_search"),
      row("↑ / ↓", "shortcut_navigate_saved_records"),
      row("← / →", "shortcut_switch_content_kind"),
      row("{escape}", "shortcut_exit_saved_record_selection"),
      row("{escape}", "shortcut_close_saved_records"),
    ],
  },
  {
    id: "pinned_records", label: "shortcut_context_pinned_records", rows: [
      row("{thumbnail_hover}", "shortcut_preview_pinned_records"),
      row("← / →", "shortcut_browse_pinned_records"),
      row("{thumbnail_click} / {enter}", "shortcut_activate_pinned_record"),
      row("Alt+← / →", "shortcut_move_focused_pinned_record"),
      row("{thumbnail_drag}", "shortcut_reorder_pinned_records"),
    ],
  },
  {
    id: "record_groups", label: "shortcut_context_record_groups", rows: [
      row("{mouse_drag}", "shortcut_group_add_drag"),
      row("Shift+F10", "shortcut_group_add_keyboard"),
      row("{escape}", "shortcut_group_cancel"),
      row("← / →", "shortcut_image_group_nav"),
      row("Alt+← / →", "shortcut_image_group_order", "Alt"),
      row("← / → / PageUp / PageDown", "shortcut_group_strip_scroll"),
      row("{mouse_wheel}", "shortcut_group_strip_wheel"),
      row("Home / End", "shortcut_group_member_boundary"),
      row("{thumbnail_click}", "shortcut_group_member_preview"),
      row("{thumbnail_drag} / {number_drag}", "shortcut_group_member_drag"),
      row("{thumbnail_menu}", "shortcut_group_member_menu"),
      row("Shift+F10", "shortcut_group_member_remove"),
    ],
  },
  {
    id: "image_viewer", label: "shortcut_context_image_viewer", rows: [
      row("Ctrl+{mouse_wheel}", "shortcut_viewer_zoom_at_pointer"),
      row("{zoom_buttons}", "shortcut_viewer_zoom_at_center"),
      row("{mouse_wheel}", "shortcut_viewer_scroll"),
      row("{mouse_drag}", "shortcut_viewer_pan"),
      row("{double_click}", "shortcut_viewer_reset"),
    ],
  },
  {
    id: "annotator", label: "shortcut_context_annotator", rows: [
      row("Alt", "shortcut_annotator_show_tool_keys"),
      row("Alt+V / T / S / A / L / B / M", "shortcut_annotator_tools"),
      row("Ctrl+Z / Ctrl+Shift+Z / Ctrl+Y", "shortcut_annotator_undo_redo"),
      row("Delete / Backspace", "shortcut_annotator_delete"),
      row("Ctrl+S", "shortcut_annotator_save"),
      row("{annotation_double_click}", "shortcut_annotator_edit_text"),
      row("Ctrl+{enter}", "shortcut_annotator_confirm_text"),
      row("Ctrl+{enter} / Ctrl+Shift+{enter}", "shortcut_annotator_copy_outputs"),
      row("Shift+{mouse_drag}", "shortcut_annotator_square_target"),
      row("{escape}", "shortcut_annotator_escape"),
    ],
  },
  {
    id: "scroll_capture", label: "shortcut_context_scroll_capture", rows: [
      row("{mouse_drag}", "shortcut_scroll_capture_start_selection"),
      row("↑ / ↓", "shortcut_scroll_capture_adjust_selection"),
      row("{escape}", "shortcut_scroll_capture_cancel_selection"),
    ],
  },
  {
    id: "auto_scroll_capture", label: "shortcut_context_auto_scroll_capture_windows", rows: [
      row("{space}", "shortcut_scroll_capture_pause"),
      row("{escape}", "shortcut_scroll_capture_finish"),
    ],
  },
  {
    id: "device_transfer", label: "lan_live_title", rows: [
      row("Ctrl+V", "shortcut_transfer_paste"),
      row("Ctrl+V", "shortcut_transfer_clipboard_files"),
      row("{file_drop}", "shortcut_transfer_files"),
    ],
  },
  {
    id: "shortcut_settings", label: "shortcut_context_shortcut_settings", rows: [
      row("{click}", "shortcut_click_record"),
      row("{escape}", "shortcut_cancel_recording"),
      row("{handle_drag}", "shortcut_swap_output_shortcuts"),
      row("Alt+↑ / ↓", "shortcut_reorder_output_shortcuts"),
    ],
  },
];

/** The digit keys of the shown workspace options, in their order. */
export function workspaceDigitKeys(count: number): Combination[] {
  return Array.from({ length: Math.max(count, 1) }, (_, i) => [{ kind: "key", text: String(i + 1) }]);
}
