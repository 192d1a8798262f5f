// The shared scope as the drawer shows it: the categories with their options (wire names),
// this device's sending mode, and what a scope change added.
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { defaultSelection } from "./api";

export type Selection = typeof defaultSelection;

export const CATEGORIES: Array<{ key: string; label: MessageKey; options: Array<[string, MessageKey]> }> = [
  {
    key: "images",
    label: "lan_sync_content_images",
    options: [
      ["ocr", "lan_sync_content_ocr"],
      ["favorites", "lan_sync_content_favorites"],
      ["annotations", "lan_sync_content_annotations"],
      ["groups", "lan_sync_content_groups"],
      ["pins", "lan_sync_content_pins"],
      ["tags", "lan_sync_content_tags"],
      ["notes", "lan_sync_content_notes"],
      ["clipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
  {
    key: "paste",
    label: "lan_sync_content_paste",
    options: [
      ["pasteText", "lan_sync_content_pasteText"],
      ["pasteImages", "lan_sync_content_pasteImages"],
      ["pasteFavorites", "lan_sync_content_favorites"],
      ["pasteGroups", "lan_sync_content_groups"],
      ["pastePins", "lan_sync_content_pins"],
      ["pasteTags", "lan_sync_content_tags"],
      ["pasteNotes", "lan_sync_content_notes"],
      ["pasteClipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
  {
    key: "files",
    label: "lan_sync_content_files",
    options: [
      ["fileFavorites", "lan_sync_content_favorites"],
      ["fileGroups", "lan_sync_content_groups"],
      ["filePins", "lan_sync_content_pins"],
      ["fileTags", "lan_sync_content_tags"],
      ["fileNotes", "lan_sync_content_notes"],
      ["fileClipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
];

export type SendingMode = "new" | "marked" | "unmatched" | "unknown";

/** "new", "marked" (with at least one rule), "unmatched", or "unknown" without a selection. */
export function sendingMode(selection: Partial<Selection> | null | undefined): SendingMode {
  if (!selection || typeof selection !== "object") return "unknown";
  if (!selection.markedOnly) return "new";
  const groups = selection.groups && (selection.allGroups || (selection.groupKeys?.length ?? 0) > 0);
  const tags = selection.tagsEnabled && (selection.allTags || (selection.tagNames?.length ?? 0) > 0);
  return selection.favorites || selection.pins || selection.notes || groups || tags ? "marked" : "unmatched";
}

/** What a scope shares, as the user reads it: each category that is on with its options that
 *  are on ("Images: OCR text, Favorites"), and the categories left out. */
export function scopeSummary(t: Translator, scope: unknown): { shared: string[]; left: string[] } {
  const flags = (scope && typeof scope === "object" ? scope : {}) as Record<string, unknown>;
  const shared: string[] = [];
  const left: string[] = [];
  for (const category of CATEGORIES) {
    const name = t(category.label);
    if (flags[category.key] !== true) {
      left.push(name);
      continue;
    }
    const on = category.options.filter(([key]) => flags[key] === true).map(([, label]) => t(label));
    shared.push(on.length ? t("lan_sync_scope_category_options", name, on.join(t("list_separator"))) : name);
  }
  return { shared, left };
}

/** The switches `after` turns on that `before` had off, as the user reads them, in table order
 *  (an option whose category is off shares nothing and is left out). */
export function addedContent(t: Translator, before: Record<string, unknown>, after: Record<string, unknown>): string[] {
  const added: string[] = [];
  for (const category of CATEGORIES) {
    if (after[category.key] !== true) continue;
    const name = t(category.label);
    if (before[category.key] !== true) {
      added.push(name);
      continue;
    }
    for (const [key, label] of category.options)
      if (after[key] === true && before[key] !== true) added.push(`${name} · ${t(label)}`);
  }
  return added;
}
