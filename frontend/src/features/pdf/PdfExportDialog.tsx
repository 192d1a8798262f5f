// The export dialog of the PDF workspace: the format, the pages and their numbering, the PDF
// details, a save dialog for the file, the back end's progress with a cancel, and the result.
import { useEffect, useRef, useState } from "react";
import { Button, Checkbox, Input, InputNumber, Modal, Progress, Select, Space } from "antd";
import type { ViewProps } from "../../views/viewProps";
import { errorText } from "../../feedback/failureNotice";
import { Channel, ErrorCodes, hasErrorCode } from "../../ipc";
import { chooseExportPath, openFolder, pdfExport, pdfExportCancel, type PdfExportProgress, type PdfPageState } from "./api";
import { exportablePages, openingRange, proposedExportName, readExportPreset, type ExportPreset } from "./pdfRules";
import { currentSettings, updateSetting } from "../../app-settings";

const EXTENSION: Record<ExportPreset["format"], { name: string; extension: string }> = {
  pdf_text: { name: "PDF", extension: "pdf" },
  pdf_searchable: { name: "PDF", extension: "pdf" },
  md: { name: "Markdown", extension: "md" },
  txt: { name: "Text", extension: "txt" },
};
const RESULT_SHOWN_MS = 6000;

type Outcome = { kind: "success"; path: string } | { kind: "cancelled" } | { kind: "error"; text: string };

export interface PdfExportDialogProps {
  t: ViewProps["t"];
  open: boolean;
  onClose: () => void;
  projectId: string;
  title: string | null;
  sourcePath?: string;
  pageCount: number;
  states: Record<string, PdfPageState>;
  checked: Set<number>;
  // The workspace's own task, if any; the export reports itself through onRunning.
  workspaceBusy: boolean;
  onRunning: (running: boolean) => void;
}

// A labelled choice of the dialog; its list opens in a popup named after it.
function Choice<T extends string>({ name, label, value, options, onChange }: { name: string; label: string; value: T; options: { value: T; label: string }[]; onChange: (value: T) => void }) {
  return (
    <label>
      {label}
      <Select className={`pdf-export-${name}`} classNames={{ popup: { root: `pdf-export-${name}-popup` } }} style={{ width: "100%" }} value={value} onChange={onChange} options={options} />
    </label>
  );
}

const newRequestId = () => globalThis.crypto?.randomUUID?.() ?? `export-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export function PdfExportDialog({ t, open, onClose, projectId, title, sourcePath, pageCount, states, checked, workspaceBusy, onRunning }: PdfExportDialogProps) {
  const [preset, setPreset] = useState<ExportPreset>(() => readExportPreset(currentSettings().pdf_export_preset));
  const [dpi, setDpi] = useState<number | null>(200);
  const [docTitle, setDocTitle] = useState("");
  const [author, setAuthor] = useState("");
  const [running, setRunning] = useState<{ requestId: string; current: number; total: number } | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const requestRef = useRef<string | null>(null);

  const checkedExportable = exportablePages("custom", states, pageCount, checked);
  const hasVerified = exportablePages("verified", states, pageCount, []).length > 0;

  useEffect(() => {
    if (!open) return;
    const stored = readExportPreset(currentSettings().pdf_export_preset);
    setPreset({ ...stored, range: openingRange(stored.range, checkedExportable.length > 0, hasVerified) });
    setDpi(stored.image_dpi);
    setDocTitle(title ?? "");
    setAuthor("");
    // Opening reads the preset once; the page states may change while it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (outcome?.kind !== "success") return;
    const timer = setTimeout(() => setOutcome(null), RESULT_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [outcome]);

  const isPdf = preset.format === "pdf_text" || preset.format === "pdf_searchable";
  const exportable = exportablePages(preset.range, states, pageCount, checked);
  const set = (patch: Partial<ExportPreset>) => setPreset((p) => ({ ...p, ...patch }));

  const start = async () => {
    if (running || requestRef.current || workspaceBusy) return;
    if (preset.range === "custom" && checked.size === 0) return setOutcome({ kind: "error", text: t("pdf_export_pick_pages") });
    if (exportable.length === 0) return setOutcome({ kind: "error", text: t("pdf_export_empty") });
    const file = EXTENSION[preset.format];
    const path = await chooseExportPath(t("pdf_export_settings"), proposedExportName(title, sourcePath, file.extension), file);
    if (!path) return;
    const requestId = newRequestId();
    requestRef.current = requestId;
    const channel = new Channel<PdfExportProgress>();
    channel.onmessage = (m) => {
      if (requestRef.current === requestId) setRunning({ requestId, current: m.current, total: m.total });
    };
    const imageDpi = preset.format === "pdf_searchable" ? (dpi ?? 200) : null;
    const used: ExportPreset = { ...preset, image_dpi: imageDpi ?? preset.image_dpi };
    setOutcome(null);
    setRunning({ requestId, current: 0, total: exportable.length });
    onRunning(true);
    try {
      const written = await pdfExport({
        requestId,
        projectId,
        onProgress: channel,
        options: {
          format: preset.format,
          out_path: path,
          range: preset.range,
          ...(preset.range === "custom" ? { custom_pages: [...checked].sort((a, b) => a - b) } : {}),
          page_number: preset.page_number,
          page_start: preset.page_start,
          roman_prefix: preset.roman_prefix,
          bookmarks: preset.bookmarks,
          title: isPdf && docTitle.trim() ? docTitle.trim() : null,
          author: isPdf && author.trim() ? author.trim() : null,
          image_dpi: imageDpi,
        },
      });
      setOutcome({ kind: "success", path: written });
      void updateSetting("pdf_export_preset", used);
    } catch (error) {
      setOutcome(hasErrorCode(error, ErrorCodes.PDF_EXPORT_CANCELLED) ? { kind: "cancelled" } : { kind: "error", text: errorText(error) });
    } finally {
      requestRef.current = null;
      setRunning(null);
      onRunning(false);
    }
  };

  const cancel = () => {
    if (running) void pdfExportCancel({ requestId: running.requestId });
  };
  const folderOf = (path: string) => path.slice(0, Math.max(path.lastIndexOf("/"), 1));

  const footer = running ? (
    <Space className="pdf-export-running">
      <span className="pdf-export-progress">{t("pdf_export_progress", running.current, running.total)}</span>
      <Progress style={{ width: 140 }} size="small" percent={running.total ? Math.round((running.current / running.total) * 100) : 0} showInfo={false} />
      <Button className="pdf-export-cancel" onClick={cancel}>{t("pdf_export_cancel")}</Button>
    </Space>
  ) : (
    <Button className="pdf-export-start" type="primary" disabled={exportable.length === 0 || workspaceBusy} onClick={() => void start()}>
      {t("pdf_export_start")}
    </Button>
  );

  return (
    <Modal className="pdf-export-dialog" title={t("pdf_export_settings")} width={460} open={open} onCancel={() => !running && onClose()} footer={footer} maskClosable={false}>
      <Space direction="vertical" style={{ width: "100%" }}>
        <Choice<ExportPreset["format"]> name="format" label={t("pdf_export_format")} value={preset.format} onChange={(format) => set({ format })} options={(["pdf_text", "pdf_searchable", "md", "txt"] as const).map((f) => ({ value: f, label: t(`pdf_format_${f}`) }))} />
        <Choice<ExportPreset["range"]> name="range" label={t("pdf_export_range")} value={preset.range} onChange={(range) => set({ range })} options={[
          { value: "all", label: t("pdf_range_all") },
          ...(hasVerified ? [{ value: "verified" as const, label: t("pdf_range_verified") }] : []),
          ...(checkedExportable.length > 0 ? [{ value: "custom" as const, label: t("pdf_export_selected_n", checkedExportable.length) }] : []),
        ]} />
        {exportable.length === 0 && <div className="pdf-export-nothing">{t("pdf_export_empty")}</div>}
        <Choice<ExportPreset["page_number"]> name="page-number" label={t("pdf_export_page_number")} value={preset.page_number} onChange={(page_number) => set({ page_number })} options={[
          { value: "none", label: t("pdf_page_number_none") },
          { value: "visible", label: t("pdf_page_number_visible") },
        ]} />
        {preset.page_number === "visible" && (
          <Space>
            <label>
              {t("pdf_page_start")}
              <InputNumber className="pdf-export-page-start" min={1} precision={0} value={preset.page_start} onChange={(v) => set({ page_start: v ?? 1 })} />
            </label>
            <label>
              {t("pdf_roman_prefix")}
              <InputNumber className="pdf-export-roman" min={0} precision={0} value={preset.roman_prefix} onChange={(v) => set({ roman_prefix: v ?? 0 })} />
            </label>
          </Space>
        )}
        {isPdf && (
          <>
            <Checkbox className="pdf-export-bookmarks" checked={preset.bookmarks} onChange={(e) => set({ bookmarks: e.target.checked })}>
              {t("pdf_export_bookmarks")}
            </Checkbox>
            <Input className="pdf-export-title" addonBefore={t("pdf_export_doc_title")} value={docTitle} onChange={(e) => setDocTitle(e.target.value)} />
            <Input className="pdf-export-author" addonBefore={t("pdf_export_author")} value={author} onChange={(e) => setAuthor(e.target.value)} />
          </>
        )}
        {preset.format === "pdf_searchable" && (
          <>
            <label>
              {t("pdf_export_image_dpi")}
              <InputNumber className="pdf-export-dpi" min={72} max={600} precision={0} value={dpi} onChange={(v) => setDpi(v)} />
            </label>
            <div className="pdf-export-dpi-hint">{t("pdf_export_image_dpi_hint")}</div>
          </>
        )}
        {outcome?.kind === "success" && (
          <Space className="pdf-export-result" data-path={outcome.path}>
            <span>{t("pdf_export_success")}</span>
            <Button size="small" type="link" className="pdf-export-open-folder" onClick={() => void openFolder({ path: folderOf(outcome.path) })}>
              {t("pdf_export_open_folder")}
            </Button>
          </Space>
        )}
        {outcome?.kind === "cancelled" && <div className="pdf-export-cancelled">{t("pdf_export_cancelled")}</div>}
        {outcome?.kind === "error" && <div className="pdf-export-error">{outcome.text}</div>}
      </Space>
    </Modal>
  );
}
