// The rules of the application list: order, filters, search, the automatic tag name and the
// texts of a failed change. No React here, so the view stays thin.
import { isRuleConflict, type SourceApplication } from "./api";

export type AppFilter = "all" | "tagged" | "excluded" | "hidden";

/** Not excluded first; among equals the Handy application first; the stored order otherwise. */
export function orderApplications(apps: readonly SourceApplication[], handyId: string | null): SourceApplication[] {
  return apps
    .map((app, index) => ({ app, index }))
    .sort((a, b) => {
      if (a.app.excluded !== b.app.excluded) return a.app.excluded ? 1 : -1;
      const ha = a.app.id === handyId, hb = b.app.id === handyId;
      if (ha !== hb) return ha ? -1 : 1;
      return a.index - b.index;
    })
    .map((x) => x.app);
}

/** The filters that would show something; "all" always. */
export function offeredFilters(apps: readonly SourceApplication[], hidden: ReadonlySet<string>): AppFilter[] {
  const out: AppFilter[] = ["all"];
  if (apps.some((a) => a.tagIds.length > 0 && !hidden.has(a.id))) out.push("tagged");
  if (apps.some((a) => a.excluded && !hidden.has(a.id))) out.push("excluded");
  if (apps.some((a) => hidden.has(a.id))) out.push("hidden");
  return out;
}

export function filterApplications(
  apps: readonly SourceApplication[],
  filter: AppFilter,
  hidden: ReadonlySet<string>,
  query: string,
  tagName: (id: string) => string,
): SourceApplication[] {
  const q = query.trim().toLowerCase();
  return apps.filter((a) => {
    if (filter === "hidden" ? !hidden.has(a.id) : hidden.has(a.id)) return false;
    if (filter === "tagged" && a.tagIds.length === 0) return false;
    if (filter === "excluded" && !a.excluded) return false;
    if (!q) return true;
    return [a.name, a.path, ...a.tagIds.map(tagName)].some((s) => s.toLowerCase().includes(q));
  });
}

/** Names shared by two applications (case-insensitive): their paths are shown to tell them apart. */
export function sharedNames(apps: readonly SourceApplication[]): Set<string> {
  const seen = new Map<string, number>();
  for (const a of apps) seen.set(a.name.toLowerCase(), (seen.get(a.name.toLowerCase()) ?? 0) + 1);
  return new Set([...seen].filter(([, n]) => n > 1).map(([name]) => name));
}

const AUTO_TAG_LIMIT = 40;

/** The automatic tag name of an application, or null when its name cannot be one. */
export function autoTagName(appName: string): string | null {
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(appName)) return null;
  const name = appName.replace(/\s+/g, " ").trim();
  if (!name || Array.from(name).length > AUTO_TAG_LIMIT) return null;
  return name;
}

/** The message key of a failed change. */
export function changeFailureKey(error: unknown): "app_rules_conflict" | "app_rules_save_failed" {
  return isRuleConflict(error) ? "app_rules_conflict" : "app_rules_save_failed";
}
