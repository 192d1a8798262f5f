// Rules shared by the text and note editors: size limits, which failures are conflicts (the draft
// stays and a reload is offered), request ids that stay the same while the same save is retried,
// and whether the main window is free to open an editor.
export const TEXT_LIMIT_BYTES = 4_194_304;
export const NOTE_LIMIT_CHARS = 10_000;

/** Bytes of a text in UTF-8 (lone surrogates count as the three bytes of U+FFFD). */
export function utf8Bytes(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

export const withinTextLimit = (text: string) => utf8Bytes(text) <= TEXT_LIMIT_BYTES;

/** Characters of a note as the user counts them (code points). */
export const noteLength = (text: string) => [...text].length;

export type EditorFamily = "ocr" | "paste" | "note";

const CONFLICT_CODES: Record<EditorFamily, string[]> = {
  ocr: ["ocr_text_conflict", "ocr_text_storage_changed", "ocr_text_missing", "ocr_text_base_missing"],
  paste: ["paste_edit_conflict", "paste_edit_storage_changed", "paste_edit_missing", "paste_edit_version_missing"],
  note: ["note_conflict", "note_storage_changed", "note_missing"],
};

/** A failure whose text names a conflict: the record changed, went away or the store moved. */
export function isConflict(family: EditorFamily, error: string): boolean {
  return CONFLICT_CODES[family].some((code) => error.includes(code));
}

/** A refusal the AI-review step already showed to the user: nothing more is shown. */
export function isHandledReview(error: string): boolean {
  return error.includes("AI_REVIEW_CANCELLED") || error.includes("ai_review_cancelled") || error.includes("AI_EDIT_CANCELLED");
}

let counter = 0;
const newRequestId = () => `req-${Date.now().toString(36)}-${(++counter).toString(36)}-${Math.random().toString(36).slice(2, 8)}`;

/**
 * Request ids for idempotent saves: the same key (the text, or the action on one snapshot token)
 * gets the same id until a save with it succeeds or the key changes.
 */
export class RequestIds {
  private key: string | null = null;
  private id = "";
  for(key: string): string {
    if (key !== this.key) {
      this.key = key;
      this.id = newRequestId();
    }
    return this.id;
  }
  /** After a success the next save is a new request even with the same key. */
  done(): void {
    this.key = null;
  }
}

/** Whether the OCR text editor may save: loaded, changed, not blank, within the limit, no conflict. */
export function canSaveOcrText(s: { loaded: boolean; text: string; base: string; conflict: boolean; saving: boolean }): boolean {
  return s.loaded && !s.conflict && !s.saving && s.text !== s.base && s.text.trim() !== "" && withinTextLimit(s.text);
}

/** The base text of an OCR revision: the chosen version's text, else the record's own text. */
export function ocrBaseText(
  record: { result?: string; versions?: Array<{ id: string; result?: string }> },
  versionId: string | null | undefined,
): { text: string } | { error: "ocr_text_base_missing" | "ocr_text_missing" | "ocr_text_too_large" } {
  let text: string | undefined = record.result;
  if (versionId) {
    const version = (record.versions ?? []).find((v) => v.id === versionId);
    if (!version) return { error: "ocr_text_base_missing" };
    text = version.result;
  }
  if (!text || text.trim() === "") return { error: "ocr_text_missing" };
  if (!withinTextLimit(text)) return { error: "ocr_text_too_large" };
  return { text };
}
