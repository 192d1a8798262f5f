// The back end's failure codes that the pages branch on (generated from its table,
// src/commands/error_code_table.cpp), and the one way a page reads them from a failure: as
// whole words of the failure's text, compared with the table's codes.
import { ErrorCodes, type ErrorCode } from "./generated/errorCodes";

export { ErrorCodes, type ErrorCode };

const KNOWN: ReadonlySet<string> = new Set(Object.values(ErrorCodes));

// An object's `code` field, where the back end sends the code beside the message, counts too.
function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === null || typeof error !== "object") return String(error);
  const { message, code } = error as { message?: unknown; code?: unknown };
  const text = typeof message === "string" ? message : String(error);
  return typeof code === "string" ? `${code} ${text}` : text;
}

/** The table's codes a failure (an Error, its text, or an object with a message) carries. */
export function errorCodesOf(error: unknown): Set<ErrorCode> {
  const found = new Set<ErrorCode>();
  for (const word of failureText(error).match(/[A-Za-z0-9_]+/g) ?? []) {
    if (KNOWN.has(word)) found.add(word as ErrorCode);
  }
  return found;
}

/** Whether a failure carries `code`. */
export function hasErrorCode(error: unknown, code: ErrorCode): boolean {
  return errorCodesOf(error).has(code);
}
