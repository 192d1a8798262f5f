// The quick reference's contexts and rows: every context, its telling keys, Linux key names, and
// every translated key or pointer name in the language tables.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { parseKeys, REFERENCE_CONTEXTS, workspaceDigitKeys, type Combination } from "../../src/features/settings/shortcutReference";

const keyList = new Set(readFileSync(new URL("../../src/i18n/message-keys.txt", import.meta.url), "utf8").split("\n").filter(Boolean));

// As a reader sees it, with named keys and inputs as their key names.
const written = (keys: Combination[]) =>
  keys.map((combination) => combination.map((part) => ("text" in part ? part.text : `{${part.label}}`)).join("+")).join(" / ");

describe("shortcut quick reference", () => {
  it("parses alternatives, combinations and named keys", () => {
    expect(parseKeys("Ctrl+Z / Ctrl+Shift+Z")).toEqual([
      [{ kind: "key", text: "Ctrl" }, { kind: "key", text: "Z" }],
      [{ kind: "key", text: "Ctrl" }, { kind: "key", text: "Shift" }, { kind: "key", text: "Z" }],
    ]);
    expect(parseKeys("Ctrl+{mouse_wheel} / {escape}")).toEqual([
      [{ kind: "key", text: "Ctrl" }, { kind: "input", label: "shortcut_input_mouse_wheel" }],
      [{ kind: "key", label: "shortcut_key_escape" }],
    ]);
    expect(written(workspaceDigitKeys(3))).toBe("1 / 2 / 3");
    expect(written(workspaceDigitKeys(0))).toBe("1");
  });

  it("lists the twelve contexts with labels and texts from the language tables", () => {
    expect(REFERENCE_CONTEXTS.map((c) => c.id)).toEqual([
      "main_window", "topbar", "record_selection", "saved_records", "pinned_records", "record_groups", "image_viewer", "annotator",
      "scroll_capture", "auto_scroll_capture", "device_transfer", "shortcut_settings",
    ]);
    for (const context of REFERENCE_CONTEXTS) {
      expect(keyList.has(context.label), context.label).toBe(true);
      expect(context.rows.length, context.id).toBeGreaterThan(0);
      for (const row of context.rows) {
        expect(keyList.has(row.label), row.label).toBe(true);
        for (const part of row.keys.flat()) if ("label" in part) expect(keyList.has(part.label), `${context.id} ${part.label}`).toBe(true);
      }
    }
  });

  it("names keys as Linux does, with Ctrl as the primary modifier", () => {
    const names = REFERENCE_CONTEXTS.flatMap((c) => c.rows.flatMap((row) => row.keys.flat().filter((part) => "text" in part).map((part) => ("text" in part ? part.text : ""))));
    for (const foreign of ["Win", "Cmd", "⌘", "⌥", "Option", "Command", "Meta", "Esc"]) expect(names, foreign).not.toContain(foreign);
    expect(names).toContain("Ctrl");
  });

  it("holds the rows that tell each context apart", () => {
    const cases: Array<[string, string, string]> = [
      ["main_window", "shortcut_start_ocr", "Ctrl+{shortcut_key_enter}"],
      ["main_window", "shortcut_workspace_reorder", "Alt+← / →"],
      ["topbar", "settings", "Alt+8"],
      ["saved_records", "shortcut_search_saved_records", "Ctrl+F"],
      ["record_groups", "shortcut_group_member_remove", "Shift+F10"],
      ["record_groups", "shortcut_group_strip_scroll", "← / → / PageUp / PageDown"],
      ["image_viewer", "shortcut_viewer_zoom_at_pointer", "Ctrl+{shortcut_input_mouse_wheel}"],
      ["annotator", "shortcut_annotator_show_tool_keys", "Alt"],
      ["annotator", "shortcut_annotator_tools", "Alt+V / T / S / A / L / B / M"],
      ["annotator", "shortcut_annotator_undo_redo", "Ctrl+Z / Ctrl+Shift+Z / Ctrl+Y"],
      ["annotator", "shortcut_annotator_delete", "Delete / Backspace"],
      ["annotator", "shortcut_annotator_copy_outputs", "Ctrl+{shortcut_key_enter} / Ctrl+Shift+{shortcut_key_enter}"],
      ["auto_scroll_capture", "shortcut_scroll_capture_pause", "{shortcut_key_space}"],
      ["auto_scroll_capture", "shortcut_scroll_capture_finish", "{shortcut_key_escape}"],
      ["shortcut_settings", "shortcut_cancel_recording", "{shortcut_key_escape}"],
      ["shortcut_settings", "shortcut_swap_output_shortcuts", "{shortcut_input_handle_drag}"],
      ["shortcut_settings", "shortcut_reorder_output_shortcuts", "Alt+↑ / ↓"],
    ];
    for (const [context, label, keys] of cases) {
      const rows = REFERENCE_CONTEXTS.find((c) => c.id === context)!.rows.filter((r) => r.label === label);
      expect(rows.map((r) => written(r.keys)), `${context} ${label}`).toContain(keys);
    }
  });
});
