// The editor of the regular-expression rules: built-in rules with their overrides and custom
// rules, kept as a draft until saved. The back end judges the patterns; a test shows which
// enabled rules match a sample, or the refusal codes per rule.
import { Alert, Button, Collapse, Input, Space, Switch, Tag, Typography } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useQuitRisk } from "../../state/quitRisk";
import { builtinRegexRules, testRegexRules, type RegexRule } from "./api";
import { privacyValue, usePrivacySave, type PrivacyPanelProps } from "./panelProps";
import { checkedTestAnswer, effectiveOverrides, localRuleErrors, regexErrorText, ruleName, type RuleError } from "./privacyRules";

interface Draft {
  custom: RegexRule[];
  overrides: RegexRule[];
}

const rulesOf = (v: unknown): RegexRule[] => (Array.isArray(v) ? (v as RegexRule[]) : []);
const sameDraft = (a: Draft, b: Draft) => JSON.stringify(a) === JSON.stringify(b);

type Result = { kind: "matched"; names: string[] } | { kind: "errors"; errors: RuleError[] } | { kind: "failed" } | null;

export function RuleEditor(p: PrivacyPanelProps) {
  const { t } = p;
  const pm = privacyValue(p.settings);
  const saved: Draft = useMemo(() => ({ custom: rulesOf(pm.custom_regex_rules), overrides: rulesOf(pm.builtin_regex_overrides) }),
    [pm.custom_regex_rules, pm.builtin_regex_overrides]);
  const [defaults, setDefaults] = useState<RegexRule[] | "failed" | null>(null);
  const [draft, setDraft] = useState<Draft>(saved);
  const [base, setBase] = useState<Draft>(saved);
  const [sample, setSample] = useState("");
  const [result, setResult] = useState<Result>(null);
  const [busy, setBusy] = useState<"test" | "save" | null>(null);
  const [notice, setNotice] = useState<"saved" | "save_failed" | null>(null);
  const [open, setOpen] = useState<string[]>([]);
  const generation = useRef(0);
  const { save } = usePrivacySave(p);

  const loadDefaults = () => {
    setDefaults(null);
    builtinRegexRules().then(
      (list) => setDefaults(Array.isArray(list) && list.length === 5 && list.every((r) => r.pattern && r.enabled) ? list : "failed"),
      () => setDefaults("failed"),
    );
  };
  useEffect(() => {
    if (p.active && (defaults === null || defaults === "failed")) loadDefaults();
    if (!p.active) ++generation.current;
  }, [p.active]); // eslint-disable-line react-hooks/exhaustive-deps

  // Saved rules changed elsewhere: a draft equal to either side follows; another stays in conflict.
  const conflict = !sameDraft(base, saved) && !sameDraft(draft, base) && !sameDraft(draft, saved);
  useEffect(() => {
    if (sameDraft(base, saved)) return;
    if (sameDraft(draft, base) || sameDraft(draft, saved)) {
      setDraft(saved);
      setBase(saved);
    }
  }, [saved]); // eslint-disable-line react-hooks/exhaustive-deps

  const dirty = !sameDraft(draft, base);
  useQuitRisk(() => dirty || busy === "save");

  const edit = (next: Draft) => {
    if (busy === "save") return;
    ++generation.current;
    setBusy(null);
    setResult(null);
    setNotice(null);
    setDraft(next);
  };
  const builtins = Array.isArray(defaults) ? defaults : [];
  const overrideOf = (id: string) => draft.overrides.find((o) => o.id === id);
  const setBuiltin = (d: RegexRule, change: Partial<RegexRule>) => {
    const current = overrideOf(d.id) ?? d;
    const next = { ...current, ...change };
    const others = draft.overrides.filter((o) => o.id !== d.id);
    edit({ ...draft, overrides: next.pattern === d.pattern && next.enabled === d.enabled ? others : [...others, next] });
  };
  const setCustom = (id: string, change: Partial<RegexRule>) =>
    edit({ ...draft, custom: draft.custom.map((r) => (r.id === id ? { ...r, ...change } : r)) });
  const addRule = () => {
    const id = `regex-${crypto.randomUUID()}`;
    edit({ ...draft, custom: [...draft.custom, { id, name: t("privacy_regex_default_name", draft.custom.length + 1), pattern: "", enabled: true }] });
    setOpen((o) => [...o, "custom", id]);
  };

  const enabledIds = new Set([
    ...builtins.filter((d) => (overrideOf(d.id) ?? d).enabled).map((d) => d.id),
    ...draft.custom.filter((r) => r.enabled).map((r) => r.id),
  ]);
  const nameOf = (id: string) => {
    const custom = draft.custom.find((r) => r.id === id);
    return custom ? ruleName(t, id, custom.name || t("privacy_regex_default_name", draft.custom.indexOf(custom) + 1)) : ruleName(t, id, "");
  };

  const request = async (text: string): Promise<Result> => {
    const local = localRuleErrors(draft.custom, draft.overrides, text);
    if (local.length) return { kind: "errors", errors: local };
    try {
      const answer = checkedTestAnswer(await testRegexRules({ rules: draft.custom, builtinOverrides: draft.overrides, sample: text }), enabledIds);
      if (!answer) return { kind: "failed" };
      if (!answer.valid || answer.errors.length) return { kind: "errors", errors: answer.errors };
      return { kind: "matched", names: answer.matched.map(nameOf) };
    } catch {
      return { kind: "failed" };
    }
  };
  const showErrors = (r: Result) => {
    if (r?.kind !== "errors") return;
    const ids = r.errors.map((e) => e.rule_id).filter(Boolean);
    setOpen((o) => [...new Set([...o, ...ids, ...ids.map((id) => (id.startsWith("builtin:") ? "builtin" : "custom"))])]);
  };
  const runTest = async () => {
    if (busy || !sample) return;
    const g = ++generation.current;
    setBusy("test");
    const r = await request(sample);
    if (g !== generation.current) return;
    setBusy(null);
    setResult(r);
    showErrors(r);
  };
  const runSave = async () => {
    if (busy || !dirty || !Array.isArray(defaults)) return;
    const g = ++generation.current;
    setBusy("save");
    setNotice(null);
    const r = await request("");
    if (g !== generation.current) return;
    if (r?.kind !== "matched") {
      setBusy(null);
      setResult(r);
      showErrors(r);
      if (r?.kind === "failed") setNotice("save_failed");
      return;
    }
    const next = { custom: draft.custom, overrides: effectiveOverrides(draft.overrides, defaults) };
    const ok = await save({ custom_regex_rules: next.custom, builtin_regex_overrides: next.overrides });
    setBusy(null);
    setNotice(ok ? "saved" : "save_failed");
    if (ok) {
      setDraft(next);
      setBase(next);
    }
  };

  const errorsOf = (id: string) => (result?.kind === "errors" ? result.errors.filter((e) => e.rule_id === id) : []);
  const general = result?.kind === "errors" ? result.errors.filter((e) => !e.rule_id || !enabledIdsOrKnown(e.rule_id)) : [];
  function enabledIdsOrKnown(id: string) {
    return builtins.some((d) => d.id === id) || draft.overrides.some((o) => o.id === id) || draft.custom.some((r) => r.id === id);
  }

  const ruleRow = (rule: RegexRule, builtin: RegexRule | null, index: number) => {
    const errors = errorsOf(rule.id);
    const changed = builtin !== null && overrideOf(rule.id) !== undefined;
    return {
      key: rule.id,
      label: (
        <Space data-privacy-rule={rule.id}>
          <span>{builtin ? ruleName(t, rule.id, "") : rule.name || t("privacy_regex_default_name", index + 1)}</span>
          <Tag>{t(builtin ? "privacy_regex_builtin" : "privacy_regex_custom")}</Tag>
          {changed ? <Tag color="orange">{t("privacy_regex_modified")}</Tag> : null}
        </Space>
      ),
      extra: (
        <Space onClick={(e) => e.stopPropagation()}>
          {builtin ? null : (
            <Button size="small" danger data-privacy-rule-delete={rule.id} onClick={() => edit({ ...draft, custom: draft.custom.filter((r) => r.id !== rule.id) })}>
              {t("privacy_regex_delete_label")}
            </Button>
          )}
          <Switch size="small" checked={rule.enabled} aria-label={t("privacy_regex_enabled_label")} data-privacy-rule-enabled={rule.id}
            onChange={(enabled) => (builtin ? setBuiltin(builtin, { enabled }) : setCustom(rule.id, { enabled }))} />
        </Space>
      ),
      children: (
        <Space direction="vertical" style={{ width: "100%" }}>
          {builtin ? null : (
            <Input value={rule.name} status={errors.some((e) => e.code === "invalid_name") ? "error" : undefined} aria-label={t("privacy_regex_name_label")}
              data-privacy-rule-name={rule.id} onChange={(e) => setCustom(rule.id, { name: e.target.value })} />
          )}
          <Input.TextArea value={rule.pattern} autoSize={{ minRows: 2, maxRows: 4 }} spellCheck={false} aria-label={t("privacy_regex_pattern_label")}
            status={errors.length ? "error" : undefined} data-privacy-rule-pattern={rule.id}
            onChange={(e) => (builtin ? setBuiltin(builtin, { pattern: e.target.value }) : setCustom(rule.id, { pattern: e.target.value }))} />
          {errors.map((e) => <Typography.Text key={e.code} type="danger" data-privacy-rule-error={e.code}>{regexErrorText(t, e.code)}</Typography.Text>)}
          {changed && builtin ? (
            <Button size="small" data-privacy-rule-restore={rule.id} onClick={() => edit({ ...draft, overrides: draft.overrides.filter((o) => o.id !== rule.id) })}>
              {t("privacy_regex_restore")}
            </Button>
          ) : null}
        </Space>
      ),
    };
  };

  if (defaults === "failed")
    return <Alert type="error" showIcon message={t("privacy_regex_defaults_failed")} action={<Button size="small" onClick={loadDefaults}>{t("retry")}</Button>} />;
  if (defaults === null) return <Typography.Text type="secondary">{t("loading")}</Typography.Text>;

  const strays = draft.overrides.filter((o) => !builtins.some((d) => d.id === o.id));
  return (
    <div className="privacy-rule-editor" data-privacy-rule-editor>
      <Space wrap>
        {dirty ? <Tag color="gold" data-privacy-unsaved>{t("privacy_regex_unsaved")}</Tag> : null}
        {conflict ? <Tag color="red">{t("privacy_regex_conflict_short")}</Tag> : null}
      </Space>
      {conflict ? (
        <Alert type="warning" showIcon message={t("privacy_regex_conflict")}
          action={<Button size="small" onClick={() => { ++generation.current; setBusy(null); setDraft(saved); setBase(saved); setResult(null); }}>{t("privacy_regex_reload")}</Button>} />
      ) : null}
      <Collapse activeKey={open.filter((k) => k === "builtin" || k === "custom")} onChange={(k) => setOpen((o) => [...o.filter((x) => x !== "builtin" && x !== "custom"), ...(Array.isArray(k) ? k : [k])])}
        items={[
          {
            key: "builtin",
            label: <span data-privacy-group="builtin">{t("privacy_regex_builtin_group")}</span>,
            children: (
              <Collapse size="small" activeKey={open} onChange={(k) => setOpen(Array.isArray(k) ? k : [k])}
                items={[...builtins.map((d, i) => ruleRow(overrideOf(d.id) ?? d, d, i)), ...strays.map((o, i) => ruleRow(o, o, i))]} />
            ),
          },
          {
            key: "custom",
            label: <span data-privacy-group="custom">{t("privacy_regex_custom_group")}</span>,
            extra: <Button size="small" data-privacy-rule-add onClick={(e) => { e.stopPropagation(); addRule(); }}>{t("privacy_regex_add")}</Button>,
            children: (
              <Collapse size="small" activeKey={open} onChange={(k) => setOpen(Array.isArray(k) ? k : [k])}
                items={draft.custom.map((r, i) => ruleRow(r, null, i))} />
            ),
          },
        ]} />
      <Typography.Text strong>{t("privacy_regex_sample")}</Typography.Text>
      <Input.TextArea value={sample} autoSize={{ minRows: 2, maxRows: 6 }} placeholder={t("privacy_regex_sample_placeholder")} data-privacy-sample
        onChange={(e) => { ++generation.current; if (busy === "test") setBusy(null); setResult(null); setSample(e.target.value); }} />
      {general.length ? <Alert type="error" showIcon data-privacy-rules-error message={general.map((e) => regexErrorText(t, e.code)).join(t("list_separator"))} /> : null}
      {result?.kind === "failed" ? <Alert type="error" showIcon data-privacy-rules-error message={t("privacy_regex_test_failed")} /> : null}
      {result?.kind === "matched" && busy === null && sample ? (
        <Alert type={result.names.length ? "success" : "info"} showIcon data-privacy-matches
          message={result.names.length ? t("privacy_regex_matches", result.names.join(t("list_separator"))) : t("privacy_regex_no_matches")} />
      ) : null}
      {notice ? <Alert type={notice === "saved" ? "success" : "error"} showIcon data-privacy-rules-notice={notice} message={t(notice === "saved" ? "privacy_regex_saved" : "privacy_regex_save_failed")} /> : null}
      <Space>
        <Button data-privacy-rules-test disabled={!sample || busy !== null || conflict} loading={busy === "test"} onClick={() => void runTest()}>{t("privacy_regex_test")}</Button>
        <Button type="primary" data-privacy-rules-save disabled={!dirty || busy !== null || conflict} loading={busy === "save"} onClick={() => void runSave()}>{t("privacy_regex_save")}</Button>
        <Button data-privacy-rules-revert disabled={!dirty || busy === "save"} onClick={() => edit(base)}>{t("privacy_regex_revert")}</Button>
      </Space>
    </div>
  );
}
