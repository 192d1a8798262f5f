// File names and sizes the journal exports show, and the check every journal action makes first.
import type { Translator } from "../../../i18n/catalogue";
import { errorText } from "../../../feedback/failureNotice";
import { getCaptureDiagnosticsStatus } from "../api";

/** Bytes in B below 1024, else KB, MB or GB: one decimal from 10 upwards, two below. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value >= 10 ? 1 : 2)} ${units[unit]}`;
}

/**
 * "ocr-capture-logs[-<capture id>]-<UTC time, compact ISO without milliseconds>.jsonl"; the id of one
 * session keeps letters, digits, "_" and "-" (others become "_"), at most 64 characters.
 */
export function captureExportName(now: Date, captureId?: string) {
  const stamp = now.toISOString().replace(/\.\d{3}Z$/, "Z").replace(/[-:]/g, "");
  const session = captureId ? `-${[...captureId].slice(0, 64).map((c) => (/^[A-Za-z0-9_-]$/.test(c) ? c : "_")).join("")}` : "";
  return `ocr-capture-logs${session}-${stamp}.jsonl`;
}

export const JSON_LINES = { name: "JSON Lines", extensions: ["jsonl"] };

/** Journal actions wait for a running capture; the capture journal must also be readable. */
export async function refuseWhileCapturing(t: Translator, captureJournal: boolean) {
  let status;
  try {
    status = await getCaptureDiagnosticsStatus();
  } catch (error) {
    throw new Error(`${t("diagnostics_status_check_failed")}: ${errorText(error)}`);
  }
  if (status.captureInProgress) throw new Error(t("diagnostics_capture_in_progress_desc"));
  if (captureJournal && !status.available) throw new Error(t("diagnostics_unavailable_title"));
}
