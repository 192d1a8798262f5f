// Rules of the file-reference pane: which path is "the file", the relocation error texts by
// code, and the preview answer's checks.
import type { MessageKey } from "../i18n/catalogue";
import { ErrorCodes, errorCodesOf, type ErrorCode } from "../ipc";

export interface PathRefLike {
  id: string;
  original_path?: string;
  backup_path?: string | null;
  filename?: string;
  lanSyncReceived?: boolean;
  lanTransferReceived?: boolean;
}

/** Lexical normalisation for comparing two paths: repeated and trailing slashes, "." and "..". */
export function normalizePath(path: string): string {
  const absolute = path.startsWith("/");
  const out: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (out.length > 0 && out[out.length - 1] !== "..") out.pop();
      else if (!absolute) out.push("..");
      continue;
    }
    out.push(part);
  }
  return (absolute ? "/" : "") + out.join("/");
}

/**
 * The file a reference shows, and the backup path shown beside it: a reference received over LAN
 * shows its backup (else its original path) as the file; otherwise the original path is the file
 * and the backup is shown when it differs from it.
 */
export function referenceLocations(ref: PathRefLike): { file: string; backup: string | null } {
  const original = ref.original_path ?? "";
  const backup = ref.backup_path ?? null;
  if (ref.lanSyncReceived || ref.lanTransferReceived) return { file: backup || original, backup: null };
  if (backup && normalizePath(backup) !== normalizePath(original)) return { file: original, backup };
  return { file: original, backup: null };
}

const STALE: ErrorCode[] = [
  ErrorCodes.PATH_RELOCATION_EXPIRED,
  ErrorCodes.PATH_RELOCATION_STORAGE_CHANGED,
  ErrorCodes.PATH_RELOCATION_RECORD_CHANGED,
  ErrorCodes.PATH_RELOCATION_TARGET_CHANGED,
  ErrorCodes.PATH_RELOCATION_SOURCE_PRESENT,
];
const UNSUPPORTED: ErrorCode[] = [ErrorCodes.PATH_RELOCATION_UNSUPPORTED, ErrorCodes.PATH_RELOCATION_UNSAFE_PATH];

/** The text a relocation failure shows, by the code its error carries. */
export function relocationErrorKey(error: string): MessageKey {
  const codes = errorCodesOf(error);
  if (STALE.some((code) => codes.has(code))) return "path_ref_relocate_stale";
  if (UNSUPPORTED.some((code) => codes.has(code))) return "path_ref_relocate_unsupported";
  if (codes.has(ErrorCodes.PATH_RELOCATION_SOURCE_UNREADABLE)) return "path_ref_relocate_source_unreadable";
  return "path_ref_relocate_failed";
}

export type PreviewKind = "image" | "text" | "file" | "missing";

export interface PathPreview {
  kind: PreviewKind;
  path: string | null;
  text: string | null;
  size: number | null;
  fromBackup: boolean;
  truncated: boolean;
  canRelocate: boolean;
  imageVersion?: string;
}

export function checkPathPreview(answer: unknown): PathPreview {
  const a = answer as Partial<PathPreview> | null;
  if (!a || typeof a !== "object" || !["image", "text", "file", "missing"].includes(a.kind as string)) throw new Error("file preview answer is malformed");
  return {
    kind: a.kind as PreviewKind,
    path: typeof a.path === "string" ? a.path : null,
    text: typeof a.text === "string" ? a.text : null,
    size: typeof a.size === "number" ? a.size : null,
    fromBackup: a.fromBackup === true,
    truncated: a.truncated === true,
    canRelocate: a.canRelocate === true,
    imageVersion: typeof a.imageVersion === "string" ? a.imageVersion : undefined,
  };
}

export interface RelocationPreview {
  token: string;
  originalPath: string;
  replacementPath: string;
  size: number;
  identity: "matched" | "different" | "unverified";
}

export function checkRelocationPreview(answer: unknown): RelocationPreview {
  const a = answer as Partial<RelocationPreview> | null;
  if (!a || typeof a.token !== "string" || typeof a.replacementPath !== "string") throw new Error("relocation check answer is malformed");
  const identity = a.identity === "matched" || a.identity === "different" ? a.identity : "unverified";
  return { token: a.token, originalPath: String(a.originalPath ?? ""), replacementPath: a.replacementPath, size: Number(a.size) || 0, identity };
}
