// The one-time history export: period, kinds and scopes with their counts, the estimate of what
// a save would write, the destination from the save dialog, progress while a ZIP is written
// (with cancel) and the last result.
import { Alert, Button, Checkbox, Input, Progress, Select, Space, Typography } from "antd";
import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import {
  cancelHistoryExport,
  chooseExportPath,
  collectHistoryExport,
  exportHistoryZip,
  getExportAvailability,
  onExportProgress,
  previewHistoryExport,
  writeFile,
  type ExportAvailability,
  type ExportFilter,
  type ExportKind,
  type ExportScope,
  type ExportSummary,
} from "./api";
import { buildExportText, type TextFormat } from "./exportText";
import { customBounds, defaultExportName, periodBounds } from "./format";
import type { TaskPanelProps } from "./panelProps";
import { useRereadOnHistoryChange } from "./rereads";
import { ErrorCodes, hasErrorCode } from "../../ipc";

type Format = "zip" | TextFormat;

const KINDS: Array<{ kind: ExportKind; key: keyof ExportAvailability; label: "data_export_kind_ocr" | "data_export_kind_paste" | "data_export_kind_path_ref" }> = [
  { kind: "ocr", key: "ocr", label: "data_export_kind_ocr" },
  { kind: "paste", key: "paste", label: "data_export_kind_paste" },
  { kind: "path_ref", key: "pathRef", label: "data_export_kind_path_ref" },
];
const SCOPES: Array<{ scope: ExportScope; label: "history_export_scope_history" | "history_export_scope_favorites" | "history_export_scope_archive" }> = [
  { scope: "history", label: "history_export_scope_history" },
  { scope: "favorites", label: "history_export_scope_favorites" },
  { scope: "archive", label: "history_export_scope_archive" },
];
const ALL_KINDS = KINDS.map((k) => k.kind);
const ALL_SCOPES = SCOPES.map((s) => s.scope);

const validAvailability = (a: unknown): a is ExportAvailability =>
  !!a && KINDS.every((k) => ALL_SCOPES.every((s) => Number.isFinite((a as Record<string, Record<string, unknown>>)[k.key]?.[s])));

type Estimate = number | "counting" | "failed";

export function ExportPanel({ t, language, busy, begin, end }: TaskPanelProps & { language: string }) {
  const [period, setPeriod] = useState<"all" | "7d" | "30d" | "custom">("all");
  const [custom, setCustom] = useState<{ from: string; to: string }>({ from: "", to: "" });
  const [format, setFormat] = useState<Format>("md");
  const [available, setAvailable] = useState<ExportAvailability | "failed" | null>(null);
  const [kinds, setKinds] = useState<ExportKind[]>(ALL_KINDS);
  const [scopes, setScopes] = useState<ExportScope[]>(ALL_SCOPES);
  const [includePrivate, setIncludePrivate] = useState(false);
  const [estimate, setEstimate] = useState<Estimate>("counting");
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [result, setResult] = useState<{ summary: ExportSummary; path: string; text: boolean } | null>(null);
  const [failure, setFailure] = useState<{ text: string; path: string; format: Format; filter: ExportFilter | null } | null>(null);
  const [running, setRunning] = useState(false);
  // A custom range without both ends, or backwards, gives no filter at all.
  const bounds = useMemo(
    () => (period === "custom" ? customBounds(custom.from, custom.to) : periodBounds(period, new Date())),
    [period, custom.from, custom.to],
  );

  const counts = available && available !== "failed" ? available : null;
  const kindCount = (key: keyof ExportAvailability) => (counts ? ALL_SCOPES.reduce((sum, s) => sum + counts[key][s], 0) : 0);
  const offeredKinds = KINDS.filter((k) => kindCount(k.key) > 0);
  const chosenKinds = offeredKinds.filter((k) => kinds.includes(k.kind));
  const offeredScopes = SCOPES.filter((s) => counts && chosenKinds.some((k) => counts[k.key][s.scope] > 0));
  const chosenScopes = offeredScopes.filter((s) => scopes.includes(s.scope));
  const filter: ExportFilter | null =
    bounds && chosenKinds.length > 0 && chosenScopes.length > 0
      ? {
          kinds: chosenKinds.map((k) => k.kind),
          scopes: chosenScopes.map((s) => s.scope),
          startTimestamp: bounds.start,
          endTimestamp: bounds.end,
          includePrivate,
        }
      : null;
  const filterKey = JSON.stringify(filter);

  const readAvailability = useCallback(() => {
    if (!bounds) {
      setAvailable(null);
      return;
    }
    getExportAvailability({
      filter: { kinds: ALL_KINDS, scopes: ALL_SCOPES, startTimestamp: bounds.start, endTimestamp: bounds.end, includePrivate },
    })
      .then((a) => setAvailable(validAvailability(a) ? a : "failed"))
      .catch(() => setAvailable("failed"));
  }, [bounds, includePrivate]);
  const readEstimate = useCallback(() => {
    const asked: ExportFilter | null = JSON.parse(filterKey);
    if (!asked) return;
    setEstimate("counting");
    previewHistoryExport({ filter: asked })
      .then((p) => setEstimate(Number.isSafeInteger(p.total) && p.total >= 0 ? p.total : "failed"))
      .catch(() => setEstimate("failed"));
  }, [filterKey]);
  const reread = useCallback(() => {
    readAvailability();
    readEstimate();
  }, [readAvailability, readEstimate]);
  useEffect(readAvailability, [readAvailability]);
  useEffect(readEstimate, [readEstimate]);
  useRereadOnHistoryChange(reread);
  useEffect(() => {
    const off = onExportProgress(setProgress);
    return () => void off.then((f) => f());
  }, []);

  const write = async (path: string, chosenFilter: ExportFilter, chosenFormat: Format) => {
    setFailure(null);
    setProgress(null);
    setRunning(true);
    try {
      if (chosenFormat === "zip") {
        setResult({ summary: await exportHistoryZip({ filter: chosenFilter, path, lang: language }), path, text: false });
        return;
      }
      let collected;
      try {
        collected = await collectHistoryExport({ filter: chosenFilter });
      } catch {
        setFailure({ text: t("history_export_read_failed"), path, format: chosenFormat, filter: chosenFilter });
        return;
      }
      if (collected.records.length > 0) await writeFile({ path, contents: buildExportText(collected, chosenFormat, t) });
      setResult({ summary: { records: collected.records.length, files: 0, missingFiles: 0 }, path, text: true });
    } catch (e) {
      const text = errorText(e);
      setFailure({
        text: hasErrorCode(text, ErrorCodes.history_export_source_destination) ? t("history_export_source_destination") : `${t("history_export_failed")} (${text})`,
        path,
        format: chosenFormat,
        filter: chosenFilter,
      });
    } finally {
      setRunning(false);
      reread();
    }
  };
  const save = async () => {
    if (!filter || !begin()) return;
    try {
      const extension = format;
      const name = format === "zip" ? "ZIP" : format === "md" ? "Markdown" : format === "json" ? "JSON" : t("preset_plaintext");
      const path = await chooseExportPath(t("export_history"), defaultExportName(new Date(), extension), { name, extensions: [extension] });
      if (path) await write(path, filter, format);
    } catch (e) {
      setFailure({ text: `${t("history_export_failed")} (${errorText(e)})`, path: "", format, filter: null });
    } finally {
      end();
    }
  };
  // Retry writes the same choice to the same file again.
  const retry = async () => {
    if (!failure?.filter || !begin()) return;
    try {
      await write(failure.path, failure.filter, failure.format);
    } finally {
      end();
    }
  };

  // The footer names what is missing first, then the estimate or why there is none.
  const footerFor = (): { text: string; type: "secondary" | "warning" } => {
    if (!bounds) return { text: t("history_export_choose_dates"), type: "warning" };
    if (available === "failed" || (filter && estimate === "failed")) return { text: t("history_export_count_unavailable"), type: "warning" };
    if (!counts) return { text: t("history_export_counting"), type: "secondary" };
    if (offeredKinds.length === 0) return { text: t("history_export_total", 0), type: "secondary" };
    if (chosenKinds.length === 0) return { text: t("history_export_choose_types"), type: "warning" };
    if (chosenScopes.length === 0) return { text: t("history_export_choose_scopes"), type: "warning" };
    if (estimate === "counting") return { text: t("history_export_counting"), type: "secondary" };
    return { text: t("history_export_total", estimate), type: "secondary" };
  };
  const footer = footerFor();
  const resultText = (r: NonNullable<typeof result>) =>
    r.summary.records === 0
      ? t("data_export_empty")
      : r.text
        ? t("msg_exported_history", r.summary.records)
        : r.summary.missingFiles > 0
          ? t("history_export_zip_partial", r.summary.records, r.summary.files, r.summary.missingFiles)
          : t("history_export_zip_done", r.summary.records, r.summary.files);

  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="export">
      <Typography.Title level={5}>{t("export_history")}</Typography.Title>
      <Space>
        <span data-export-period>
          <Select
            classNames={{ popup: { root: "export-period-popup" } }}
            value={period}
            onChange={setPeriod}
            style={{ width: 200 }}
            options={[
              { value: "all", label: t("history_export_period_all") },
              { value: "7d", label: t("history_export_period_7d") },
              { value: "30d", label: t("history_export_period_30d") },
              { value: "custom", label: t("history_export_period_custom") },
            ]}
          />
        </span>
        <Button onClick={reread} data-export-refresh>{t("history_export_refresh")}</Button>
      </Space>
      {period === "custom" ? (
        <Space>
          <Input type="date" value={custom.from} onChange={(e) => setCustom((c) => ({ ...c, from: e.target.value }))} data-export-from />
          <Input type="date" value={custom.to} onChange={(e) => setCustom((c) => ({ ...c, to: e.target.value }))} data-export-to />
        </Space>
      ) : null}
      {!bounds ? <Alert type="info" message={t("history_export_choose_dates")} data-export-dates-hint /> : null}
      <span data-export-format>
        <Select
          classNames={{ popup: { root: "export-format-popup" } }}
          value={format}
          onChange={(v: Format) => setFormat(v)}
          style={{ width: 200 }}
          options={[
            { value: "zip", label: t("history_export_format_zip") },
            { value: "md", label: "Markdown (.md)" },
            { value: "txt", label: `${t("preset_plaintext")} (.txt)` },
            { value: "json", label: "JSON (.json)" },
          ]}
        />
      </span>
      <Typography.Text type="secondary">
        {t(format === "zip" ? "history_export_zip_contents" : "history_export_contents")} {t("data_export_restore_boundary")}
      </Typography.Text>
      {available === "failed" || estimate === "failed" ? (
        <Alert type="error" message={t("history_export_preview_failed")} data-export-preview-failed
          action={<Button size="small" onClick={reread}>{t("retry")}</Button>} />
      ) : null}
      <Checkbox.Group value={kinds} onChange={(v) => setKinds(v as ExportKind[])}>
        {offeredKinds.map((k) => (
          <Checkbox key={k.kind} value={k.kind} data-export-kind={k.kind}>
            {t(k.label)} ({t("history_export_count", kindCount(k.key))})
          </Checkbox>
        ))}
      </Checkbox.Group>
      <Checkbox.Group value={scopes} onChange={(v) => setScopes(v as ExportScope[])}>
        {offeredScopes.map((s) => (
          <Checkbox key={s.scope} value={s.scope} data-export-scope={s.scope}>
            {t(s.label)}
          </Checkbox>
        ))}
      </Checkbox.Group>
      <Checkbox checked={includePrivate} onChange={(e) => setIncludePrivate(e.target.checked)} data-export-include-private>
        {t("history_export_include_private")}
      </Checkbox>
      <Typography.Text type={includePrivate ? "warning" : "secondary"} data-export-private-note>
        {t(includePrivate ? "history_export_private_included" : "history_export_private_left_out")}
      </Typography.Text>
      <Space>
        <Button type="primary" data-export-start disabled={busy || !filter || typeof estimate !== "number" || estimate === 0} onClick={() => void save()}>
          {t("history_export_save")}
        </Button>
        {running && progress ? (
          <Button data-export-cancel onClick={() => void cancelHistoryExport().catch((e) => setFailure({ text: errorText(e), path: "", format, filter: null }))}>
            {t("cancel")}
          </Button>
        ) : null}
        <Typography.Text type={footer.type} data-export-estimate>
          {footer.text}
        </Typography.Text>
      </Space>
      {running && progress ? <Progress percent={Math.floor((progress.done * 100) / Math.max(1, progress.total))} data-export-progress /> : null}
      {failure ? (
        <Alert type="error" message={failure.text} data-export-failure
          action={failure.filter ? <Button size="small" disabled={busy} onClick={() => void retry()} data-export-retry>{t("retry")}</Button> : undefined} />
      ) : null}
      {result ? (
        <Alert
          data-export-result
          type={result.summary.missingFiles > 0 ? "warning" : result.summary.records === 0 ? "info" : "success"}
          message={resultText(result)}
          description={
            <>
              <div>{result.path}</div>
              {result.summary.missingFiles > 0 ? <div>{t("history_export_zip_missing_details")}</div> : null}
            </>
          }
        />
      ) : null}
    </Space>
  );
}
