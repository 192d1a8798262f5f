// What the privacy tab decides without the back end: the texts of a mark's reason, the rule
// editor's local checks and error messages, and the batch check's error texts and progress.
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { BatchStatus, PrivacyRecordEntry, RegexRule } from "./api";

export const BUILTIN_IDS = [
  "builtin:private_email",
  "builtin:private_phone",
  "builtin:identity_number",
  "builtin:account_number",
  "builtin:secret",
] as const;

const CATEGORIES = new Set([
  "private_person", "private_phone", "private_email", "private_address", "private_date",
  "account", "payment_card", "ip_address", "url", "secret",
  "private_url", "account_number", "identity_number", "other", "custom_regex",
]);

export const categoryName = (t: Translator, category: string) =>
  t(`privacy_management_category_${CATEGORIES.has(category) ? category : "other"}` as MessageKey);

const BUILTIN_NAMES: Record<string, MessageKey> = {
  identity_number: "privacy_regex_builtin_identity_name",
  account_number: "privacy_regex_builtin_card_name",
  secret: "privacy_regex_builtin_secret_name",
  private_email: "privacy_management_category_private_email",
  private_phone: "privacy_management_category_private_phone",
};

/** The shown name of a rule: built-in ids by their own name, custom ones by the stored name. */
export function ruleName(t: Translator, id: string, name: string): string {
  if (id.startsWith("builtin:")) {
    const key = BUILTIN_NAMES[id.slice("builtin:".length)];
    return t(key ?? "privacy_regex_unknown_builtin");
  }
  return name.trim() ? name : t("privacy_management_match_custom_unknown");
}

const unique = (list: string[]) => [...new Set(list)];

const REASONS = new Set(["manual", "all", "model_pending", "batch_pending", "unreviewed", "unreadable", "model_error", "review_required", "too_large"]);

/** The lines that explain why a record is marked private. */
export function reasonTexts(t: Translator, entry: Pick<PrivacyRecordEntry, "reason" | "categories" | "matches">): string[] {
  const { reason } = entry;
  if (reason !== "rules" && reason !== "model" && reason !== "combined")
    return [t(REASONS.has(reason) ? (`privacy_management_reason_${reason}` as MessageKey) : "privacy_management_reason_unknown")];
  const sep = t("list_separator");
  const categories = Array.isArray(entry.categories) ? entry.categories : [];
  if (entry.matches) {
    const out: string[] = [];
    const rules = unique((entry.matches.rules ?? []).map((r) => ruleName(t, r.id, r.name)));
    const model = unique((entry.matches.model_categories ?? []).map((c) => categoryName(t, c)));
    if (rules.length) out.push(t("privacy_management_match_rules", rules.join(sep)));
    if (model.length) out.push(t("privacy_management_match_model", model.join(sep)));
    if (out.length) return out;
  }
  if (reason === "combined") {
    if (!categories.length) return [t("privacy_management_match_unknown")];
    return [t("privacy_management_match_legacy", unique(categories.map((c) => categoryName(t, c))).join(sep))];
  }
  if (!categories.length) return [t(`privacy_management_reason_${reason}` as MessageKey)];
  const names = categories.map((c) => {
    if (reason !== "rules") return categoryName(t, c);
    if (c === "custom_regex") return t("privacy_management_match_custom_unknown");
    return BUILTIN_NAMES[c] ? t(BUILTIN_NAMES[c]) : categoryName(t, c);
  });
  return [unique(names).join(sep)];
}

const REGEX_CODES = new Set([
  "too_many_builtin_overrides", "unknown_builtin_id", "invalid_id", "duplicate_id", "invalid_name", "pattern_empty",
  "pattern_too_long", "pattern_invalid", "pattern_too_complex", "pattern_matches_empty", "sample_too_large", "busy",
]);

export const regexErrorText = (t: Translator, code: string) =>
  t(REGEX_CODES.has(code) ? (`privacy_regex_error_${code}` as MessageKey) : "privacy_regex_error_generic");

export const MAX_SAMPLE_BYTES = 131072;
const utf8Bytes = (s: string) => new TextEncoder().encode(s).length;

export interface RuleError {
  rule_id: string;
  code: string;
}

/** The checks the editor runs before asking the back end; an empty list lets the request go. */
export function localRuleErrors(custom: RegexRule[], overrides: RegexRule[], sample: string): RuleError[] {
  const errors: RuleError[] = [];
  if (overrides.length > BUILTIN_IDS.length) errors.push({ rule_id: "", code: "too_many_builtin_overrides" });
  if (utf8Bytes(sample) > MAX_SAMPLE_BYTES) errors.push({ rule_id: "", code: "sample_too_large" });
  const seen = new Set<string>();
  const check = (rule: RegexRule, builtin: boolean) => {
    const fail = (code: string) => errors.push({ rule_id: rule.id, code });
    if (builtin && !(BUILTIN_IDS as readonly string[]).includes(rule.id)) return fail("unknown_builtin_id");
    if (!rule.id.trim() || utf8Bytes(rule.id) > 64 || (!builtin && rule.id.startsWith("builtin:"))) return fail("invalid_id");
    if (seen.has(rule.id)) return fail("duplicate_id");
    seen.add(rule.id);
    if (!builtin && (!rule.name.trim() || [...rule.name].length > 80)) return fail("invalid_name");
    if (!rule.pattern) return fail("pattern_empty");
    if (utf8Bytes(rule.pattern) > 4096) return fail("pattern_too_long");
  };
  overrides.forEach((r) => check(r, true));
  custom.forEach((r) => check(r, false));
  return errors;
}

/** Overrides that say nothing beyond their default are not stored. */
export function effectiveOverrides(overrides: RegexRule[], defaults: RegexRule[]): RegexRule[] {
  return overrides.filter((o) => {
    const d = defaults.find((x) => x.id === o.id);
    return !d || d.pattern !== o.pattern || d.enabled !== o.enabled;
  });
}

/** A rule-test answer in the shape the editor relies on, else null (shown as a failed test). */
export function checkedTestAnswer(answer: unknown, enabledIds: Set<string>) {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.valid !== "boolean" || !Array.isArray(a.errors) || !Array.isArray(a.matched_rule_ids)) return null;
  const errors: RuleError[] = [];
  for (const e of a.errors) {
    if (!e || typeof e !== "object" || typeof e.rule_id !== "string" || typeof e.code !== "string") return null;
    errors.push({ rule_id: e.rule_id, code: e.code });
  }
  const matched: string[] = [];
  for (const id of a.matched_rule_ids) {
    if (typeof id !== "string" || !enabledIds.has(id)) return null;
    matched.push(id);
  }
  return { valid: a.valid, errors, matched };
}

const MODEL_ERRORS = new Set([
  "unavailable", "timeout", "load_failed", "inference_failed", "invalid_response", "invalid_request", "input_too_large",
  "no_text", "disabled", "invalid_provider",
]);
const BATCH_ERRORS = new Set([
  "busy", "invalid_filter", "invalid_date_range", "model_not_ready", "settings_changed", "storage_changed", "job_not_found",
  "unavailable", "read_failed", "write_failed", "rules_unavailable",
]);

/** The message key of a batch failure the back end reports. */
export function batchErrorKey(error: unknown): MessageKey {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  if (text === "privacy_invalid_time_range") return "privacy_batch_error_invalid_date_range";
  if (text === "privacy_model_not_ready") return "privacy_batch_error_model_not_ready";
  if (text.startsWith("privacy_model_") && MODEL_ERRORS.has(text.slice("privacy_model_".length))) return "privacy_batch_error_model_failed";
  const bare = text.replace(/^privacy_management_batch_/, "").replace(/^privacy_batch_/, "");
  return BATCH_ERRORS.has(bare) ? (`privacy_batch_error_${bare}` as MessageKey) : "privacy_batch_error_generic";
}

export const isRunning = (s: Pick<BatchStatus, "phase"> | null) =>
  s !== null && (s.phase === "preparing" || s.phase === "running" || s.phase === "cancelling");

export function progressPercent(processed: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(processed)) return 0;
  return Math.min(100, Math.max(0, Math.round((processed * 100) / total)));
}

/** Local midnight of the first day and of the day after the last, from "YYYY-MM-DD" days. */
export function dayRange(start: string, end: string): { start_ms: number; end_ms: number } | "invalid" {
  const parse = (s: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
    if (!m) return null;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]) ? d : null;
  };
  const a = parse(start);
  const b = parse(end);
  if (!a || !b || a.getTime() > b.getTime()) return "invalid";
  const after = new Date(b.getFullYear(), b.getMonth(), b.getDate() + 1);
  return { start_ms: a.getTime(), end_ms: after.getTime() };
}

const pad = (n: number) => String(n).padStart(2, "0");
export const dayOf = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
