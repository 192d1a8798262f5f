// What rows and previews say of a record: its text on one line, whether it hides its content,
// and the folder of its file.
import removeMarkdown from "remove-markdown";

/** The recognised text as plain text on one line: markdown removed (image alt texts dropped). */
export function plainSummary(text: string): string {
  const plain = removeMarkdown(text, { stripListLeaders: true, useImgAltText: false, gfm: true });
  return plain.trim().replace(/\r\n|\r|\n/g, " ");
}

export type SummaryKind = { kind: "pending" } | { kind: "no_text" } | { kind: "text"; text: string };

/** What a row or tooltip says of an image record's text. */
export function imageSummary(item: { result?: unknown; ocrStatus?: unknown }): SummaryKind {
  const text = typeof item.result === "string" ? item.result : "";
  if (item.ocrStatus === "no_text") return { kind: "no_text" };
  if (text.trim() === "") return { kind: "pending" };
  const plain = plainSummary(text);
  return plain === "" ? { kind: "no_text" } : { kind: "text", text: plain };
}

/** Lines of a text as the row counts them: non-empty lines. */
export function lineCount(text: string | undefined): number {
  if (!text) return 0;
  return text.split(/\r\n|\r|\n/).filter((line) => line.trim() !== "").length;
}

/** A record tagged private, or waiting for its privacy check: its rows hide the content. */
export function isPrivateRecord(record: { privacyReviewPending?: boolean; tagIds?: readonly string[] }): boolean {
  return record.privacyReviewPending === true || (record.tagIds ?? []).includes("system:private");
}

/** The folder of a path: everything before its last slash ("/" for a file at the root). */
export function parentFolder(path: string): string {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** Markdown or HTML from a model turned into plain text; fenced code stays as it is. */
export function toPlainText(text: string): string {
  const parts = text.split(/(^(?:`{3,}|~{3,})[^\n]*\n[\s\S]*?^(?:`{3,}|~{3,})\s*$)/m);
  return parts
    .map((part, i) => {
      if (i % 2 === 1) return part;
      const html = part
        .replace(/<\/t[dh]>\s*/gi, "\t")
        .replace(/<\/tr>|<\/caption>|<br\s*\/?>/gi, "\n")
        .replace(/<[^>]+>/g, "");
      return decodeEntities(removeMarkdown(html, { stripListLeaders: false, useImgAltText: true, gfm: true }));
    })
    .join("");
}

function decodeEntities(text: string): string {
  const named: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, body: string) => {
    if (body[0] === "#") {
      const code = body[1] === "x" || body[1] === "X" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 1114111 ? String.fromCodePoint(code) : whole;
    }
    return named[body.toLowerCase()] ?? whole;
  });
}
