import { describe, expect, it } from "vitest";
import type { AiPermissions } from "../../src/features/ai-access/api";
import { actionWarnings, capabilityState, type Capability } from "../../src/features/ai-access/capabilityRules";

const none: AiPermissions = {
  images: false, paste: false, references: false, transfer: false, groups: false, tags: false, favorites: false,
  readText: { images: false, paste: false }, readNotes: false, imagePaths: { images: false, paste: false },
  actions: { createRecords: false, editText: false, removeTags: false, removeFavorites: false, manageGroups: false,
    managePins: false, suggestCleanup: false },
};
const actions = (a: Partial<AiPermissions["actions"]>) => ({ actions: { ...none.actions, ...a } });

describe("capabilityState", () => {
  it.each<[string, Partial<AiPermissions>, Capability, string]>([
    ["nothing granted", {}, "images", "off"],
    ["a workspace", { paste: true }, "paste", "granted"],
    ["files through transfer alone", { transfer: true }, "files", "granted"],
    ["files without any workspace", {}, "files", "off"],
    ["text of a workspace that is off", { readText: { images: true, paste: false } }, "readText", "needs-workspace"],
    ["text of an enabled workspace", { images: true, readText: { images: true, paste: false } }, "readText", "granted"],
    ["editing without readable text", { images: true, ...actions({ editText: true }) }, "editText", "needs-text"],
    ["editing with readable text", { paste: true, readText: { images: false, paste: true }, ...actions({ editText: true }) }, "editText", "granted"],
    ["cleanup with image paths only", { images: true, imagePaths: { images: true, paste: false }, ...actions({ suggestCleanup: true }) }, "suggestCleanup", "granted"],
    ["pins without a record workspace", { transfer: true, ...actions({ managePins: true }) }, "managePins", "needs-workspace"],
    ["favourites with references", { references: true, favorites: true }, "favorites", "granted"],
    ["groups seen through managing them", { images: true, ...actions({ manageGroups: true }) }, "viewGroups", "granted"],
    ["tags seen through removing them", actions({ removeTags: true }), "viewTags", "granted"],
  ])("%s", (_name, grants, key, state) => {
    expect(capabilityState({ ...none, ...grants }, key)).toBe(state);
  });
});

describe("actionWarnings", () => {
  const open = { excludeFavorites: false, excludeGrouped: false };
  it.each<[string, Partial<AiPermissions>, typeof open, Record<string, string>, boolean]>([
    ["nothing on", {}, open, {}, false],
    ["an edit without readable text", { images: true, ...actions({ editText: true }) }, open,
      { editText: "ai_action_text_requires_content_short" }, false],
    ["clean-up with image paths", { paste: true, imagePaths: { images: false, paste: true }, ...actions({ suggestCleanup: true }) }, open, {}, false],
    ["favourites while favourites are excluded", { images: true, favorites: true }, { ...open, excludeFavorites: true },
      { favorites: "ai_actions_favorites_scope_short" }, false],
    ["groups while grouped records are excluded", { references: true, groups: true }, { ...open, excludeGrouped: true },
      { groups: "ai_actions_groups_scope_short" }, false],
    ["an action without a record workspace", { transfer: true, ...actions({ managePins: true }) }, open, {}, true],
  ])("%s", (_name, grants, filter, warnings, needsWorkspace) => {
    expect(actionWarnings({ ...none, ...grants }, filter)).toEqual({ warnings, needsWorkspace });
  });
});
