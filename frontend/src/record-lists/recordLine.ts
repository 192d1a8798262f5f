// The one-line preview of a record in the archive and favorites lists.
import type { RecordKind } from "../records";

/** Recognised text without markdown marks, a pasted item's text or name, or a file's name. */
export function recordPreviewText(kind: RecordKind, record: Record<string, unknown>, pending: string, noText: string): string {
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  if (kind === "ocr") {
    const result = text(record.result);
    if (result.trim() === "") return record.ocrStatus === "no_text" ? noText : pending;
    return result.replace(/[#*`_~>]/g, "").replace(/\r?\n/g, " ").trim();
  }
  if (kind === "path_ref") return text(record.filename) || text(record.original_path) || text(record.originalPath);
  const body = text(record.preview) || text(record.content) || text(record.text) || text(record.name) || text(record.path);
  return body.replace(/\r?\n/g, " ").trim();
}
