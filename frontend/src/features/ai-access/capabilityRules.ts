// Which capabilities the current grants give an agent, for the panel's capabilities and
// examples view: a grant counts only together with what it needs (a record workspace, the
// saved text) to do anything.
import type { MessageKey } from "../../i18n/catalogue";
import type { AiPermissions } from "./api";

export const CAPABILITIES = [
  "images", "paste", "references", "transfer", "groups", "viewGroups", "viewTags", "tags", "favorites", "readText",
  "readNotes", "imagePaths", "files", "createRecords", "editText", "removeTags", "removeFavorites", "manageGroups",
  "managePins", "suggestCleanup",
] as const;
export type Capability = (typeof CAPABILITIES)[number];

/** Example requests of each capability. */
export const EXAMPLES: Record<Capability, MessageKey[]> = {
  images: ["ai_example_images_read"],
  paste: ["ai_example_paste_read"],
  references: ["ai_example_references_read"],
  transfer: ["ai_example_devices", "ai_example_send_text", "ai_example_fill_text", "ai_example_send_files", "ai_example_progress"],
  groups: ["ai_example_groups_add"],
  viewGroups: ["ai_example_groups_read"],
  viewTags: ["ai_example_tags_read"],
  tags: ["ai_example_tags_add"],
  favorites: ["ai_example_favorites_add"],
  readText: ["ai_example_read_text"],
  readNotes: ["ai_example_read_notes"],
  imagePaths: ["ai_example_image_paths"],
  files: ["ai_example_files_find"],
  createRecords: ["ai_example_images_add", "ai_example_paste_add", "ai_example_paste_image", "ai_example_references_add"],
  editText: ["ai_example_edit_text"],
  removeTags: ["ai_example_remove_tags"],
  removeFavorites: ["ai_example_remove_favorites"],
  manageGroups: ["ai_example_manage_groups"],
  managePins: ["ai_example_pin_records", "ai_example_unpin_records"],
  suggestCleanup: ["ai_example_suggest_cleanup"],
};

/** "granted", or why not: the saved text is closed, no record workspace is on, or the grant is off. */
export type CapabilityState = "granted" | "needs-text" | "needs-workspace" | "off";

export function capabilityState(p: AiPermissions, key: Capability): CapabilityState {
  const records = p.images || p.paste || p.references;
  const a = p.actions;
  const text = (p.images && p.readText.images) || (p.paste && p.readText.paste);
  const textOrImage = text || (p.images && p.imagePaths.images) || (p.paste && p.imagePaths.paste);
  const needs = (on: boolean, met: boolean, missing: CapabilityState): CapabilityState => (!on ? "off" : met ? "granted" : missing);
  const withText = (on: boolean, met: boolean) => needs(on, met, records ? "needs-text" : "needs-workspace");
  switch (key) {
    case "files": return records || p.transfer ? "granted" : "off";
    case "readText": return withText(p.readText.images || p.readText.paste, text);
    case "imagePaths": return withText(p.imagePaths.images || p.imagePaths.paste,
      (p.images && p.imagePaths.images) || (p.paste && p.imagePaths.paste));
    case "viewGroups": return needs(p.groups || a.manageGroups, records, "needs-workspace");
    case "viewTags": return needs(p.tags || a.removeTags, true, "off");
    case "suggestCleanup": return withText(a.suggestCleanup, textOrImage);
    case "editText": return withText(a.editText, text);
    case "createRecords": case "removeTags": case "removeFavorites": case "manageGroups": case "managePins":
      return needs(a[key], records, "needs-workspace");
    case "groups": case "favorites": case "readNotes":
      return needs(p[key], records, "needs-workspace");
    default:
      return needs(p[key], true, "off");
  }
}

/** What an action checkbox needs besides itself, shown under it: readable text for edits,
 * readable text or images for clean-up suggestions, and a filter that lets the records the
 * action makes (favourites, groups) stay visible. */
export function actionWarnings(p: AiPermissions, filter: { excludeFavorites: boolean; excludeGrouped: boolean }) {
  const records = p.images || p.paste || p.references;
  const text = (p.images && p.readText.images) || (p.paste && p.readText.paste);
  const textOrImage = text || (p.images && p.imagePaths.images) || (p.paste && p.imagePaths.paste);
  const warnings: Partial<Record<"editText" | "suggestCleanup" | "favorites" | "groups", MessageKey>> = {};
  if (p.actions.editText && !text) warnings.editText = "ai_action_text_requires_content_short";
  if (p.actions.suggestCleanup && !textOrImage) warnings.suggestCleanup = "ai_cleanup_requires_content_short";
  if (p.favorites && records && filter.excludeFavorites) warnings.favorites = "ai_actions_favorites_scope_short";
  if (p.groups && records && filter.excludeGrouped) warnings.groups = "ai_actions_groups_scope_short";
  const a = p.actions;
  const anyRecordAction = p.readNotes || p.tags || p.favorites || p.groups || a.createRecords || a.editText ||
    a.removeTags || a.removeFavorites || a.manageGroups || a.managePins || a.suggestCleanup;
  return { warnings, needsWorkspace: anyRecordAction && !records };
}
