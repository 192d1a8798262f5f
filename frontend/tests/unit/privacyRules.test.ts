// The privacy tab's own decisions: reason texts of a mark, the rule editor's local refusals,
// overrides that equal their default, the rule-test answer check, batch error texts, progress
// and the date range sent to the back end.
import { describe, expect, it } from "vitest";
import { translator } from "../../src/i18n/catalogue";
import {
  batchErrorKey, checkedTestAnswer, dayRange, effectiveOverrides, localRuleErrors, progressPercent, reasonTexts,
} from "../../src/features/privacy/privacyRules";

const en = translator("en_US");
const rule = (id: string, pattern = "x+", name = "R", enabled = true) => ({ id, name, pattern, enabled });

describe("reason texts", () => {
  const cases: Array<[string, Parameters<typeof reasonTexts>[1], string[]]> = [
    ["rule matches by built-in and custom names, de-duplicated",
      { reason: "rules", categories: [], matches: { rules: [{ id: "builtin:private_phone", name: "" }, { id: "regex-1", name: "Invoices" }, { id: "regex-2", name: "Invoices" }] } },
      ["Rules: " + en("privacy_management_category_private_phone") + ", Invoices"]],
    ["blank custom name", { reason: "rules", categories: [], matches: { rules: [{ id: "regex-1", name: "  " }] } }, ["Rules: Custom rule"]],
    ["rules and model lists", { reason: "combined", categories: [], matches: { rules: [{ id: "builtin:secret", name: "" }], model_categories: ["url"] } },
      ["Rules: Password or key", "Model: " + en("privacy_management_category_url")]],
    ["combined without matches or categories", { reason: "combined", categories: [] }, ["Match source not recorded"]],
    ["combined with only categories", { reason: "combined", categories: ["secret"] }, [`${en("privacy_management_category_secret")} (match source not recorded)`]],
    ["rules categories map to rule names", { reason: "rules", categories: ["identity_number", "custom_regex"] }, ["ID card number, Custom rule"]],
    ["unknown category shows as other", { reason: "model", categories: ["weird"] }, [en("privacy_management_category_other")]],
    ["unknown reason", { reason: "nonsense", categories: [] }, ["Tagged Private"]],
    ["manual", { reason: "manual", categories: ["secret"] }, ["Tagged by hand"]],
  ];
  it.each(cases)("%s", (_name, entry, texts) => expect(reasonTexts(en, entry)).toEqual(texts));
});

describe("local rule checks", () => {
  const cases: Array<[string, Parameters<typeof localRuleErrors>, Array<{ rule_id: string; code: string }>]> = [
    ["custom id in the built-in space", [[rule("builtin:mine")], [], ""], [{ rule_id: "builtin:mine", code: "invalid_id" }]],
    ["blank and over-long ids", [[rule(" "), rule("x".repeat(65))], [], ""], [{ rule_id: " ", code: "invalid_id" }, { rule_id: "x".repeat(65), code: "invalid_id" }]],
    ["duplicate id", [[rule("a"), rule("a")], [], ""], [{ rule_id: "a", code: "duplicate_id" }]],
    ["blank and 81-character names", [[rule("a", "x", " "), rule("b", "x", "n".repeat(81))], [], ""],
      [{ rule_id: "a", code: "invalid_name" }, { rule_id: "b", code: "invalid_name" }]],
    ["80 characters of CJK is a valid name", [[rule("a", "x", "名".repeat(80))], [], ""], []],
    ["empty and 4097-byte patterns", [[rule("a", ""), rule("b", "é".repeat(2049))], [], ""],
      [{ rule_id: "a", code: "pattern_empty" }, { rule_id: "b", code: "pattern_too_long" }]],
    ["override of an unknown built-in", [[], [rule("builtin:nope")], ""], [{ rule_id: "builtin:nope", code: "unknown_builtin_id" }]],
    ["six overrides", [[], Array.from({ length: 6 }, () => rule("builtin:secret")), ""], [{ rule_id: "", code: "too_many_builtin_overrides" }, ...Array.from({ length: 5 }, () => ({ rule_id: "builtin:secret", code: "duplicate_id" }))]],
    ["sample one byte over 128 KiB", [[], [], "a".repeat(131073)], [{ rule_id: "", code: "sample_too_large" }]],
    ["sample of exactly 128 KiB", [[], [], "a".repeat(131072)], []],
  ];
  it.each(cases)("%s", (_name, args, errors) => expect(localRuleErrors(...args)).toEqual(errors));
});

describe("rule drafts and answers", () => {
  const defaults = [rule("builtin:private_email", "a@b"), rule("builtin:secret", "k")];
  it("drops overrides that equal their default and keeps real changes", () => {
    const overrides = [rule("builtin:private_email", "a@b"), rule("builtin:secret", "k", "R", false)];
    expect(effectiveOverrides(overrides, defaults)).toEqual([rule("builtin:secret", "k", "R", false)]);
  });
  it.each([
    ["well formed", { valid: true, errors: [], matched_rule_ids: ["a"] }, true],
    ["match of a disabled rule", { valid: true, errors: [], matched_rule_ids: ["off"] }, false],
    ["errors not a list", { valid: false, errors: null, matched_rule_ids: [] }, false],
    ["error without code", { valid: false, errors: [{ rule_id: "a" }], matched_rule_ids: [] }, false],
    ["null", null, false],
  ])("accepts only a well-formed test answer: %s", (_name, answer, ok) => {
    expect(checkedTestAnswer(answer, new Set(["a"])) !== null).toBe(ok);
  });
});

describe("batch check", () => {
  it.each([
    ["privacy_invalid_time_range", "privacy_batch_error_invalid_date_range"],
    ["privacy_model_not_ready", "privacy_batch_error_model_not_ready"],
    ["privacy_model_timeout", "privacy_batch_error_model_failed"],
    ["privacy_batch_busy", "privacy_batch_error_busy"],
    ["privacy_management_batch_settings_changed", "privacy_batch_error_settings_changed"],
    ["privacy_batch_job_not_found", "privacy_batch_error_job_not_found"],
    ["privacy_model_busy", "privacy_batch_error_generic"],
    ["something else", "privacy_batch_error_generic"],
  ])("maps %s", (error, key) => expect(batchErrorKey(error)).toBe(key));

  it.each([[0, 0, 0], [1, 3, 33], [2, 3, 67], [5, 4, 100], [-1, 4, 0], [3, Number.NaN, 0]])("progress %d of %d is %d%%", (done, total, pct) =>
    expect(progressPercent(done, total)).toBe(pct));

  it("sends local midnights and refuses a start after the end or an impossible day", () => {
    const r = dayRange("2026-03-01", "2026-03-02");
    expect(r).toEqual({ start_ms: new Date(2026, 2, 1).getTime(), end_ms: new Date(2026, 2, 3).getTime() });
    expect(dayRange("2026-03-02", "2026-03-01")).toBe("invalid");
    expect(dayRange("2026-02-30", "2026-03-01")).toBe("invalid");
  });
});
