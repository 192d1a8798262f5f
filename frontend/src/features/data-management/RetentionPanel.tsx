// How history is kept: keep everything, or archive by age and per-kind counts. A change that
// would archive records is previewed first and applied only after the user confirms the counts.
import { Alert, Button, InputNumber, Modal, Segmented, Space, Switch, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import type { SettingsPanelProps } from "./panelProps";
import { errorText } from "../../feedback/failureNotice";
import { submittedNumber } from "./format";
import { useRereadOnHistoryChange } from "./rereads";
import { enforceHistoryRetention, previewHistoryRetention, type ExportKind, type RetentionCandidate, type RetentionCounts } from "./api";
import { ErrorCodes, hasErrorCode } from "../../ipc";

interface Condition {
  number: string;
  toggle: string;
  max: number;
  title: MessageKey;
  unit: MessageKey;
  kinds: ExportKind[];
}
const CONDITIONS: Condition[] = [
  { number: "history_archive_days", toggle: "enable_max_history_days", max: 365, title: "settings_history_trigger_days", unit: "settings_history_days_unit", kinds: [] },
  { number: "max_history_count", toggle: "enable_max_history_count", max: 5000, title: "settings_history_count_ocr", unit: "settings_history_count_unit", kinds: [] },
  { number: "text_paste_history_limit", toggle: "enable_text_paste_history_limit", max: 5000, title: "settings_history_count_paste", unit: "settings_history_count_unit", kinds: ["paste"] },
  { number: "path_ref_history_limit", toggle: "enable_path_ref_history_limit", max: 10000, title: "settings_history_count_path_ref", unit: "settings_history_count_unit", kinds: ["path_ref"] },
];
const IMAGE_COUNT_KEYS = ["history_retention_mode", "max_history_count", "enable_max_history_count"];

const total = (c: RetentionCounts) => c.ocr_archived + c.paste_archived + c.path_ref_archived;
const validCounts = (c: unknown): c is RetentionCounts =>
  !!c && ["ocr_archived", "paste_archived", "path_ref_archived"].every((k) => Number.isSafeInteger((c as Record<string, unknown>)[k]) && ((c as Record<string, number>)[k] ?? -1) >= 0);

function kindsFor(key: string): ExportKind[] {
  if (key === "history_retention_mode") return ["ocr", "paste", "path_ref"];
  return CONDITIONS.find((c) => c.number === key || c.toggle === key)?.kinds ?? [];
}

export function RetentionPanel(p: SettingsPanelProps) {
  const { t, settings, busy, begin, end } = p;
  const mode = settings.history_retention_mode === "keep" ? "keep" : "archive";
  const anyOn = CONDITIONS.some((c) => settings[c.toggle] === true);
  const [drafts, setDrafts] = useState<Record<string, number | null>>({});
  const [preview, setPreview] = useState<RetentionCounts | "failed" | null>(null);
  const [notice, setNotice] = useState<{ type: "success" | "error"; text: string; retry?: () => void } | null>(null);

  const breakdown = (c: RetentionCounts) =>
    t("settings_history_apply_preview_archive_breakdown", total(c), c.ocr_archived, c.paste_archived, c.path_ref_archived);

  const policy = CONDITIONS.map((c) => `${settings[c.toggle]}:${settings[c.number]}`).join("|") + mode;
  const readPreview = useCallback(() => {
    if (mode !== "archive" || !anyOn) return;
    previewHistoryRetention({})
      .then((c) => setPreview(validCounts(c) ? c : "failed"))
      .catch(() => setPreview("failed"));
  }, [policy]);
  useEffect(() => {
    const timer = setTimeout(readPreview, 250);
    return () => clearTimeout(timer);
  }, [readPreview]);
  useRereadOnHistoryChange(readPreview);

  // Archives by the stored rules, or by the candidate the user confirmed with its counts.
  const archive = async (key: string, value: unknown, expected: RetentionCounts | null) => {
    const candidate: RetentionCandidate | undefined = expected ? { key, value } : undefined;
    const counts = await enforceHistoryRetention({
      applyImageCount: IMAGE_COUNT_KEYS.includes(key),
      applyCountKinds: kindsFor(key),
      ...(candidate && expected ? { candidate, expectedArchived: [expected.ocr_archived, expected.paste_archived, expected.path_ref_archived] } : {}),
    });
    // The back end saved the setting itself; show it without waiting for the next settings read.
    if (expected) await p.update(key, value);
    setNotice({ type: "success", text: total(counts) > 0 ? t("settings_history_apply_done_archive", total(counts)) : t("data_retention_saved") });
    window.dispatchEvent(new Event("tessmark:history-data-changed"));
  };

  const apply = async (key: string, value: unknown, expected: RetentionCounts | null) => {
    const previous = settings[key];
    if (!begin()) return;
    setNotice(null);
    const nextMode = key === "history_retention_mode" ? value : mode;
    let saved = false;
    try {
      if (!expected && !(await p.update(key, value))) {
        setNotice({ type: "error", text: t("settings_save_failed"), retry: () => void change(key, value) });
        return;
      }
      saved = true;
      if (nextMode !== "archive") {
        setNotice({ type: "success", text: t("data_retention_saved") });
        return;
      }
      await archive(key, value, expected);
    } catch (e) {
      const text = errorText(e);
      if (!expected) {
        setNotice({
          type: "error",
          text: t(saved ? "data_retention_apply_failed" : "settings_save_failed"),
          retry: saved ? () => void retryArchive(key, value) : () => void change(key, value),
        });
      } else if (hasErrorCode(text, ErrorCodes.RETENTION_SETTINGS_RESTORE_FAILED)) {
        setNotice({ type: "error", text: t("data_retention_rollback_failed"), retry: () => void restore(key, previous) });
      } else {
        const shown: MessageKey = hasErrorCode(text, ErrorCodes.RETENTION_PREVIEW_CHANGED)
          ? "data_retention_changed"
          : hasErrorCode(text, ErrorCodes.RETENTION_SETTINGS_SAVE_FAILED)
            ? "settings_save_failed"
            : "data_retention_previous_restored";
        setNotice({ type: "error", text: t(shown), retry: () => void change(key, value) });
      }
    } finally {
      end();
    }
  };
  // Runs one retry as the page's data task.
  const asTask = async (work: () => Promise<void>) => {
    if (!begin()) return;
    setNotice(null);
    try {
      await work();
    } finally {
      end();
    }
  };
  // After a failed archiving the setting is already saved: only the archiving runs again.
  const retryArchive = (key: string, value: unknown): Promise<void> =>
    asTask(() =>
      archive(key, value, null).catch(() =>
        setNotice({ type: "error", text: t("data_retention_apply_failed"), retry: () => void retryArchive(key, value) }),
      ),
    );
  // The rollback after a refused archiving failed: save the value from before the change again.
  const restore = (key: string, previous: unknown): Promise<void> =>
    asTask(async () => {
      const ok = await p.update(key, previous).catch(() => false);
      setNotice(ok ? { type: "success", text: t("data_retention_saved") }
        : { type: "error", text: t("data_retention_rollback_failed"), retry: () => void restore(key, previous) });
    });

  const change = async (key: string, value: unknown) => {
    const stored = settings[key];
    const confirmNeeded =
      (key === "history_retention_mode" && value === "archive" && mode !== "archive") ||
      (mode === "archive" && ((typeof value === "boolean" && value && !stored) || (typeof value === "number" && value < Number(stored))));
    if (!confirmNeeded) return apply(key, value, null);
    let counts: RetentionCounts;
    try {
      const answer = await previewHistoryRetention({ candidate: { key, value } });
      if (!validCounts(answer)) throw new Error("invalid preview");
      counts = answer;
    } catch {
      setNotice({ type: "error", text: t("data_retention_preview_failed"), retry: () => void change(key, value) });
      return;
    }
    if (total(counts) === 0) return apply(key, value, counts);
    Modal.confirm({
      title: t("data_retention_confirm_title"),
      content: breakdown(counts),
      okText: t("data_retention_confirm_apply"),
      okButtonProps: { "data-retention-confirm": "1" },
      onOk: () => void apply(key, value, counts),
    });
  };

  const submit = (c: Condition) => {
    const typed = drafts[c.number];
    setDrafts((d) => ({ ...d, [c.number]: undefined as unknown as null }));
    if (typed === undefined) return;
    const next = submittedNumber(typed, c.max);
    if (next !== null && next !== Number(settings[c.number])) void change(c.number, next);
  };

  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="retention">
      <Typography.Title level={5}>{t("data_retention_title")}</Typography.Title>
      <Typography.Text type="secondary">{t("data_retention_intro")}</Typography.Text>
      <Segmented
        data-retention-mode
        value={mode}
        disabled={busy}
        onChange={(v) => void change("history_retention_mode", v)}
        options={[
          { value: "keep", label: t("settings_history_retention_keep") },
          { value: "archive", label: t("data_retention_automatic") },
        ]}
      />
      <Typography.Text type="secondary">{t(mode === "keep" ? "settings_history_retention_keep_hint" : "settings_history_retention_archive_hint")}</Typography.Text>
      <Typography.Text strong>{t("settings_history_triggers")}</Typography.Text>
      <Typography.Text type="secondary">{t("data_retention_any_rule")}</Typography.Text>
      {CONDITIONS.map((c) => (
        <Space key={c.number} data-retention-condition={c.number}>
          <Switch checked={settings[c.toggle] === true} disabled={busy} onChange={(on) => void change(c.toggle, on)} aria-label={t(c.title)} />
          <span>{t(c.title)}</span>
          <InputNumber
            min={0}
            precision={0}
            disabled={busy || settings[c.toggle] !== true}
            value={drafts[c.number] !== undefined ? drafts[c.number] : Number(settings[c.number])}
            onChange={(v) => setDrafts((d) => ({ ...d, [c.number]: v === null ? null : Number(v) }))}
            onBlur={() => submit(c)}
            onPressEnter={() => submit(c)}
          />
          <span>{t(c.unit)}</span>
        </Space>
      ))}
      {mode === "archive" && !anyOn ? <Alert type="info" message={t("data_retention_no_rules")} /> : null}
      {mode === "archive" && anyOn && preview !== null ? (
        <Alert
          data-retention-preview
          type={preview === "failed" ? "error" : "info"}
          message={preview === "failed" ? t("data_retention_preview_failed") : total(preview) > 0 ? breakdown(preview) : t("settings_history_apply_preview_none")}
          action={preview === "failed" ? <Button size="small" onClick={readPreview}>{t("retry")}</Button> : undefined}
        />
      ) : null}
      {mode === "archive" && CONDITIONS.some((c) => c.number !== "history_archive_days" && settings[c.toggle] === true) ? (
        <Typography.Text type="secondary" data-retention-note="groups">{t("data_retention_image_groups")}</Typography.Text>
      ) : null}
      <Typography.Text type="secondary" data-retention-note={mode === "archive" && anyOn ? "auto" : "paused"}>
        {t(mode === "archive" && anyOn ? "data_retention_auto_apply" : "data_retention_paused")}
      </Typography.Text>
      {notice ? (
        <Alert type={notice.type} message={notice.text} data-retention-notice
          action={notice.retry ? <Button size="small" disabled={busy} onClick={notice.retry} data-retention-retry>{t("retry")}</Button> : undefined} />
      ) : null}
    </Space>
  );
}
