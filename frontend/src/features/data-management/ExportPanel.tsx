// The one-time history export to a ZIP file: period, kinds and scopes with their counts, the
// destination folder and name, progress while it runs (with cancel) and the last result.
import { Alert, Button, Checkbox, Input, Progress, Select, Space, Typography } from "antd";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import {
  cancelHistoryExport,
  collectHistoryExport,
  exportHistoryZip,
  getConfigDir,
  getExportAvailability,
  onExportProgress,
  writeFile,
  type ExportAvailability,
  type ExportKind,
  type ExportScope,
  type ExportSummary,
} from "./api";
import { buildExportText, type TextFormat } from "./exportText";
import { customBounds, defaultExportName, periodBounds } from "./format";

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

export function ExportPanel({ t, language, busy, setBusy }: { t: Translator; language: string; busy: boolean; setBusy: (busy: boolean) => void }) {
  const [period, setPeriod] = useState<"all" | "7d" | "30d" | "custom">("all");
  const [custom, setCustom] = useState<{ from: string; to: string }>({ from: "", to: "" });
  const [format, setFormat] = useState<Format>("md");
  const [available, setAvailable] = useState<ExportAvailability | null>(null);
  const [countError, setCountError] = useState<string | null>(null);
  const [kinds, setKinds] = useState<ExportKind[]>(["ocr", "paste", "path_ref"]);
  const [scopes, setScopes] = useState<ExportScope[]>(["history", "favorites", "archive"]);
  const [folder, setFolder] = useState("");
  const [name, setName] = useState(() => defaultExportName(new Date(), "md"));
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [result, setResult] = useState<{ summary: ExportSummary; path: string; text: boolean } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // A custom range without both ends, or backwards, gives no filter at all.
  const bounds = useMemo(
    () => (period === "custom" ? customBounds(custom.from, custom.to) : periodBounds(period, new Date())),
    [period, custom.from, custom.to],
  );

  const readCounts = useCallback(() => {
    setCountError(null);
    if (!bounds) {
      setAvailable(null);
      return;
    }
    getExportAvailability({
      filter: { kinds: ["ocr", "paste", "path_ref"], scopes: ["history", "favorites", "archive"], startTimestamp: bounds.start, endTimestamp: bounds.end },
    })
      .then(setAvailable)
      .catch((e) => setCountError(errorText(e)));
  }, [bounds]);
  useEffect(readCounts, [readCounts]);
  // The export goes beside the data folder unless the user names another one.
  useEffect(() => {
    getConfigDir()
      .then((dir) => setFolder((current) => current || dir.replace(/\/[^/]*\/?$/, "") || "/"))
      .catch(() => {});
  }, []);
  useEffect(() => {
    const off = onExportProgress(setProgress);
    return () => void off.then((f) => f());
  }, []);

  const count = (key: keyof ExportAvailability) => (available ? SCOPES.reduce((sum, s) => sum + (available[key]?.[s.scope] ?? 0), 0) : 0);
  const estimate = KINDS.filter((k) => kinds.includes(k.kind)).reduce(
    (sum, k) => sum + (available ? scopes.reduce((s, scope) => s + (available[k.key]?.[scope] ?? 0), 0) : 0),
    0,
  );
  const run = async () => {
    if (!bounds) return;
    setBusy(true);
    setFailure(null);
    setProgress(null);
    const path = `${folder.replace(/\/+$/, "")}/${name}`;
    const filter = { kinds, scopes, startTimestamp: bounds.start, endTimestamp: bounds.end };
    try {
      if (format === "zip") {
        setResult({ summary: await exportHistoryZip({ filter, path, lang: language }), path, text: false });
      } else {
        let collected;
        try {
          collected = await collectHistoryExport({ filter });
        } catch {
          setFailure(t("history_export_read_failed"));
          return;
        }
        if (collected.records.length > 0) await writeFile({ path, contents: buildExportText(collected, format, t) });
        setResult({ summary: { records: collected.records.length, files: 0, missingFiles: 0 }, path, text: true });
      }
    } catch (e) {
      const text = errorText(e);
      setFailure(text.includes("history_export_source_destination") ? t("history_export_source_destination") : `${t("history_export_failed")} (${text})`);
    } finally {
      setBusy(false);
      setName(defaultExportName(new Date(), format));
      readCounts();
    }
  };

  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="export">
      <Typography.Title level={5}>{t("export_history")}</Typography.Title>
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
        onChange={(v: Format) => {
          setFormat(v);
          setName((n) => n.replace(/\.(zip|md|txt|json)$/, "") + "." + v);
        }}
        style={{ width: 200 }}
        options={[
          { value: "zip", label: t("history_export_format_zip") },
          { value: "md", label: "Markdown (.md)" },
          { value: "txt", label: `${t("preset_plaintext")} (.txt)` },
          { value: "json", label: "JSON (.json)" },
        ]}
      />
      </span>
      <Typography.Text type="secondary">{t(format === "zip" ? "history_export_zip_contents" : "history_export_contents")}</Typography.Text>
      {countError ? <Alert type="error" message={t("history_export_preview_failed")} description={countError} /> : null}
      <Checkbox.Group value={kinds} onChange={(v) => setKinds(v as ExportKind[])}>
        {KINDS.filter((k) => count(k.key) > 0).map((k) => (
          <Checkbox key={k.kind} value={k.kind} data-export-kind={k.kind}>
            {t(k.label)} ({count(k.key)})
          </Checkbox>
        ))}
      </Checkbox.Group>
      <Checkbox.Group value={scopes} onChange={(v) => setScopes(v as ExportScope[])}>
        {SCOPES.map((s) => (
          <Checkbox key={s.scope} value={s.scope}>
            {t(s.label)}
          </Checkbox>
        ))}
      </Checkbox.Group>
      <Typography.Text data-export-estimate>
        {t("history_export_total")}: {estimate}
      </Typography.Text>
      <Input addonBefore={t("data_export_output")} value={folder} onChange={(e) => setFolder(e.target.value)} data-export-folder />
      <Input addonBefore={t("history_export_filename")} value={name} onChange={(e) => setName(e.target.value)} data-export-name />
      <Space>
        <Button type="primary" data-export-start disabled={busy || !bounds || estimate === 0 || !folder.startsWith("/") || !name.trim()} onClick={() => void run()}>
          {t("history_export_save")}
        </Button>
        {busy && progress ? (
          <Button data-export-cancel onClick={() => void cancelHistoryExport().catch((e) => setFailure(errorText(e)))}>
            {t("cancel")}
          </Button>
        ) : null}
      </Space>
      {busy && progress ? <Progress percent={Math.floor((progress.done * 100) / Math.max(1, progress.total))} data-export-progress /> : null}
      {failure ? <Alert type="error" message={failure} data-export-failure /> : null}
      {result ? (
        <Alert
          data-export-result
          type={result.summary.missingFiles > 0 ? "warning" : "success"}
          message={
            result.summary.records === 0
              ? t("data_export_empty")
              : result.text
                ? `${t("msg_exported_history", result.summary.records)}: ${result.summary.records}`
                : `${t(result.summary.missingFiles > 0 ? "history_export_zip_partial" : "history_export_zip_done")}: ${result.summary.records} / ${result.summary.files} / ${result.summary.missingFiles}`
          }
          description={result.path}
        />
      ) : null}
    </Space>
  );
}
