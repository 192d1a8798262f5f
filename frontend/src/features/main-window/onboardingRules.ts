// The guide's rules that do not depend on the page: the starting settings the chosen roles
// suggest, and the feature shortcuts of the last step.
export type Role = "research" | "developer" | "office" | "writer";
export const ROLES: Role[] = ["research", "developer", "office", "writer"];

export type Feature = "ocr" | "pdf" | "mirror" | "organize" | "mcp" | "ai" | "devices" | "collect";

const FEATURES: Record<Role, Feature[]> = {
  research: ["ocr", "pdf", "mirror", "organize"],
  developer: ["ocr", "mcp", "ai", "devices"],
  office: ["collect", "devices", "organize", "mirror"],
  writer: ["collect", "organize", "mirror", "devices"],
};
const NO_ROLE: Feature[] = ["ocr", "collect", "mirror", "devices"];

/** The feature shortcuts of the chosen roles, each once, in role order. */
export function featuresFor(roles: readonly string[]): Feature[] {
  const chosen = ROLES.filter((r) => roles.includes(r));
  if (chosen.length === 0) return NO_ROLE;
  return [...new Set(chosen.flatMap((r) => FEATURES[r]))];
}

export interface StartingChange {
  key: "startup_page" | "ocr_enabled" | "screenshot_dedup_enabled" | "clipboard_collection_enabled";
  value: string | boolean;
}

/** The starting settings of the roles, only those that differ from the current settings. */
export function startingChanges(roles: readonly string[], current: Record<string, unknown>): StartingChange[] {
  const has = (r: Role) => roles.includes(r);
  // The switches are only ever turned on: a role never takes away what the user had on.
  const wanted: StartingChange[] = [{ key: "startup_page", value: has("research") || has("developer") ? "image" : "paste" }];
  if (has("research") || has("developer")) wanted.push({ key: "ocr_enabled", value: true });
  if (has("developer")) wanted.push({ key: "screenshot_dedup_enabled", value: true });
  if (has("office") || has("writer")) wanted.push({ key: "clipboard_collection_enabled", value: true });
  return wanted.filter((c) => current[c.key] !== c.value);
}

/** At least this long between two tips; a tip shown this long ago goes when the window regains focus. */
export const TIP_SPACING_MS = 1_800_000;
export const TIP_STALE_MS = 600_000;
/** The devices tip waits until the window has had focus this long. */
export const DEVICE_TIP_FOCUS_MS = 60_000;
