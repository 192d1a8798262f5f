// The text forms of a history export (Markdown, plain text, JSON), built from the collected records.
import removeMarkdown from "remove-markdown";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { ExportFilter, ExportScope } from "./api";
import type { RecordKind } from "../../records";

export interface CollectedRecord {
  kind: RecordKind;
  timestamp: number;
  favoritedAt: number | null;
  archivedMonth: string | null;
  filename?: string | null;
  imagePath?: string | null;
  filePath?: string | null;
  backupPath?: string | null;
  byteSize?: number | null;
  content?: string | null;
  pasteKind?: string | null;
}
export interface CollectedExport {
  exportedAt: number;
  filter: ExportFilter;
  records: CollectedRecord[];
  [key: string]: unknown;
}
export type TextFormat = "md" | "txt" | "json";

const pad = (n: number) => String(n).padStart(2, "0");

/** "YYYY-MM-DD HH:mm:ss +hh:mm" in local time. */
export function exportTime(ms: number): string {
  const d = new Date(ms);
  const off = -d.getTimezoneOffset();
  const zone = `${off < 0 ? "-" : "+"}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ${zone}`;
}

/** A value on one Markdown line: its special characters escaped, line breaks as spaces. */
export function escapeMarkdownLine(value: string): string {
  return value.replace(/\r?\n|\r/g, " ").replace(/[\\`*_{}[\]()#+.!|<>~-]/g, (c) => `\\${c}`);
}

/** Pasted text in a fence one backtick longer than its longest run (at least three). */
export function fenced(text: string): string {
  const longest = Math.max(0, ...(text.match(/`+/g) ?? []).map((run) => run.length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `${fence}text\n${text}\n${fence}`;
}

const SCOPE_LABEL: Record<ExportScope, MessageKey> = {
  history: "history_export_scope_history",
  favorites: "history_export_scope_favorites",
  archive: "history_export_scope_archive",
};

export function buildExportText(collected: CollectedExport, format: TextFormat, t: Translator): string {
  if (format === "json") {
    const { exportedAt, ...rest } = collected;
    return `${JSON.stringify({ schemaVersion: 1, exportedAt, ...rest }, null, 2)}\n`;
  }
  const md = format === "md";
  const { startTimestamp: start, endTimestamp: end } = collected.filter;
  const range =
    start === null && end === null
      ? t("history_export_period_all")
      : `${start === null ? "…" : exportTime(start)} — ${end === null ? "…" : exportTime(end)}`;
  const header = [
    `${md ? "# " : ""}${t("export_history")}`,
    `${t("history_export_created")}: ${exportTime(collected.exportedAt)}`,
    `${t("history_export_period")}: ${range}`,
    `${t("history_export_scope")}: ${collected.filter.scopes.map((s) => t(SCOPE_LABEL[s])).join(" / ")}`,
    t("msg_exported_history", collected.records.length),
    t("history_export_contents"),
  ].join("\n\n");
  const line = (label: MessageKey, value: string) => `${t(label)}: ${md ? escapeMarkdownLine(value) : value}`;
  const records = collected.records.map((r, i) => {
    const places = [
      r.favoritedAt !== null ? t("history_export_scope_favorites") : null,
      r.archivedMonth ? `${t("history_export_scope_archive")} (${r.archivedMonth})` : null,
    ].filter((p): p is string => p !== null);
    const lines = [
      `${md ? "## " : ""}#${i + 1} · ${t(`data_export_kind_${r.kind}` as MessageKey)} · ${exportTime(r.timestamp)}`,
      line("history_export_scope", places.length ? places.join(" / ") : t("history_export_scope_history")),
    ];
    if (r.filename) lines.push(line("history_export_filename", r.filename));
    if (r.imagePath) lines.push(line("history_export_image_path", r.imagePath));
    if (r.filePath) lines.push(line("history_export_file_path", r.filePath));
    if (r.backupPath) lines.push(line("history_export_backup_path", r.backupPath));
    if (typeof r.byteSize === "number") lines.push(line("history_export_size", `${r.byteSize} B`));
    const content = r.content ?? "";
    if (content) {
      if (r.kind === "ocr") lines.push(md ? content : removeMarkdown(content, { gfm: true, useImgAltText: false }).trim());
      else lines.push(md ? fenced(content) : content);
    } else if (r.kind === "ocr") lines.push(t("history_export_no_ocr_text"));
    else if (r.kind === "paste") lines.push(t("history_export_image_only"));
    return lines.join("\n");
  });
  return `${header}\n\n${records.join("\n\n---\n\n")}\n`;
}
