// File names and sizes the journal exports show.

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

/** "ocr-capture-logs-<UTC time, compact ISO without milliseconds>.jsonl" */
export function captureExportName(now: Date) {
  const stamp = now.toISOString().replace(/\.\d{3}Z$/, "Z").replace(/[-:]/g, "");
  return `ocr-capture-logs-${stamp}.jsonl`;
}
