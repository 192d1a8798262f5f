// Front-end failures go to the back end's application error journal as a
// classification only: the message text is read to classify, never sent.
// Also the developer-tools key guard every page installs at boot.
import { command } from "../ipc";

export const OPERATIONS = [
  "startup", "database_open", "settings_load", "settings_save", "storage_maintenance", "storage_move",
  "storage_backup", "storage_restore", "history_load", "history_write", "ocr_initialize", "ocr_recognize",
  "ocr_models", "pdf_open", "pdf_save", "pdf_render", "pdf_merge", "pdf_split", "pdf_convert", "pdf_export",
  "annotation_load", "annotation_save", "annotation_export", "clipboard_read", "clipboard_write", "file_read",
  "file_write", "shortcut_registration", "frontend_error", "frontend_render", "unhandled_rejection", "panic",
] as const;
export type Operation = (typeof OPERATIONS)[number];

export type ErrorKind =
  | "cancelled" | "timeout" | "disk_full" | "permission_denied" | "out_of_memory" | "model_unavailable"
  | "network" | "http" | "database" | "not_found" | "invalid_data" | "resource_unavailable"
  | "type_error" | "reference_error" | "syntax_error" | "unknown";

export interface DiagnosticEvent {
  operation: string;
  errorKind: ErrorKind;
  durationMs?: number;
  httpStatus?: number;
  osCode?: number;
  ocrEngine?: string;
  clientDroppedEvents?: number;
}

export interface ErrorDetails {
  durationMs?: unknown;
  httpStatus?: unknown;
  osCode?: unknown;
  ocrEngine?: unknown;
}

const MAX_TEXT = 4096;
const MAX_IN_FLIGHT = 16;
const MAX_DROPPED = 4_294_967_295;
const OCR_ENGINES = ["local", "ollama", "llama_cpp"];

// Checked in order; the first list with a substring of the lower-cased text wins.
const KIND_RULES: Array<[ErrorKind, string[]]> = [
  ["timeout", ["timeout", "timed out", "超时"]],
  ["disk_full", ["no space left", "disk full", "磁盘空间不足"]],
  ["permission_denied", ["permission denied", "access denied", "拒绝访问", "权限不足"]],
  ["out_of_memory", ["out of memory", "allocation failed", "内存不足"]],
  ["model_unavailable", ["model not found", "model is not", "model unavailable", "model not loaded", "模型未", "模型不可用"]],
  ["network", ["connection refused", "connection reset", "connection aborted", "network", "failed to fetch", "dns", "连接失败", "连接被拒绝"]],
  ["http", ["http status", "status code", "status:"]],
  ["database", ["sqlite", "database", "数据库"]],
  ["not_found", ["no such file", "not found", "找不到", "不存在"]],
  ["invalid_data", ["invalid", "corrupt", "malformed", "decode", "parse", "无效", "损坏"]],
  ["resource_unavailable", ["not initialized", "not available", "unavailable", "未初始化", "不可用"]],
];
const CANCEL_MARKERS = [
  "cancelled", "canceled", "aborterror", "已取消", "用户取消", "operation was aborted", "operation aborted",
  "request was aborted", "request aborted", "aborted by user",
];

/** Reads a property without letting a throwing getter or a revoked proxy escape. */
function read(source: unknown, key: string): unknown {
  try {
    if (source === null || (typeof source !== "object" && typeof source !== "function")) return undefined;
    return (source as Record<string, unknown>)[key];
  } catch {
    return undefined;
  }
}

function integerIn(value: unknown, min: number, max: number): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= min && value <= max ? value : undefined;
}

function statusFromText(text: string): number | undefined {
  const match = /(?:http status:? |status: |status |http )(\d{3})(?!\d)/.exec(text);
  return match ? integerIn(Number(match[1]), 100, 599) : undefined;
}

function osCodeFromText(text: string): number | undefined {
  const match = /os error:? (-?\d{1,10})(?!\d)/.exec(text);
  return match ? integerIn(Number(match[1]), -2_147_483_648, 2_147_483_647) : undefined;
}

export function classifyError(operation: string, error: unknown, details?: ErrorDetails): DiagnosticEvent {
  let raw: unknown = error;
  if (typeof raw !== "string") raw = read(error, "message");
  const text = (typeof raw === "string" ? raw : "").slice(0, MAX_TEXT).toLowerCase();
  const name = read(error, "name");
  let kind: ErrorKind = "unknown";
  if (name === "AbortError" || text.trim() === "aborted" || CANCEL_MARKERS.some((m) => text.includes(m))) {
    kind = "cancelled";
  } else {
    const rule = KIND_RULES.find(([, markers]) => markers.some((m) => text.includes(m)));
    if (rule) kind = rule[0];
    else if (name === "TypeError") kind = "type_error";
    else if (name === "ReferenceError") kind = "reference_error";
    else if (name === "SyntaxError") kind = "syntax_error";
  }
  const event: DiagnosticEvent = {
    operation: (OPERATIONS as readonly string[]).includes(operation) ? operation : "frontend_error",
    errorKind: kind,
  };
  const duration = integerIn(read(details, "durationMs"), 0, 604_800_000);
  if (duration !== undefined) event.durationMs = duration;
  const status =
    integerIn(read(details, "httpStatus"), 100, 599) ?? integerIn(read(error, "status"), 100, 599) ?? statusFromText(text);
  if (status !== undefined) {
    event.httpStatus = status;
    if (event.errorKind === "unknown") event.errorKind = "http";
  }
  const osCode = integerIn(read(details, "osCode"), -2_147_483_648, 2_147_483_647) ?? osCodeFromText(text);
  if (osCode !== undefined) event.osCode = osCode;
  const engine = read(details, "ocrEngine");
  if (typeof engine === "string" && OCR_ENGINES.includes(engine)) event.ocrEngine = engine;
  return event;
}

// Per page load: reports not yet settled and reports that never reached the command.
const counters = { inFlight: 0, dropped: 0 };
// Answers whether the journal took the event (false when writing is off or the event was dropped).
const recordAppDiagnostic = command<{ event: DiagnosticEvent }, boolean>("record_app_diagnostic");
let send: (event: DiagnosticEvent) => Promise<unknown> = (event) => recordAppDiagnostic({ event });

function addDropped(n: number): void {
  counters.dropped = Math.min(MAX_DROPPED, counters.dropped + n);
}

/** Records a failure on the back end's journal; never throws and never waits. */
export function reportFrontendError(operation: string, error: unknown, details?: ErrorDetails): void {
  try {
    const event = classifyError(operation, error, details);
    if (event.errorKind === "cancelled") return;
    if (counters.inFlight >= MAX_IN_FLIGHT) {
      addDropped(1);
      return;
    }
    const carried = counters.dropped;
    if (carried > 0) event.clientDroppedEvents = carried;
    counters.dropped = 0;
    counters.inFlight += 1;
    let settled = false;
    const finish = (failed: boolean) => {
      if (settled) return;
      settled = true;
      counters.inFlight -= 1;
      if (failed) addDropped(carried + 1);
    };
    try {
      send(event).then(
        () => finish(false),
        () => finish(true),
      );
    } catch {
      finish(true);
    }
  } catch {
    // Reporting must never become a failure of its own.
  }
}

/** Test seam: replaces the command call and resets the counters. */
export function resetReporting(sender?: (event: DiagnosticEvent) => Promise<unknown>): void {
  counters.inFlight = 0;
  counters.dropped = 0;
  send = sender ?? ((event) => recordAppDiagnostic({ event }));
}

export function reportingCounters(): { inFlight: number; dropped: number } {
  return { ...counters };
}

const installs = new WeakMap<Window, { count: number; remove: () => void }>();

/** Reports uncaught errors and rejections of the window; installations are counted per window. */
export function installGlobalErrorReporting(target: Window): () => void {
  let entry = installs.get(target);
  if (!entry) {
    const onError = (event: ErrorEvent) => reportFrontendError("frontend_error", event.error ?? event.message);
    const onRejection = (event: PromiseRejectionEvent) => reportFrontendError("unhandled_rejection", event.reason);
    target.addEventListener("error", onError);
    target.addEventListener("unhandledrejection", onRejection);
    entry = {
      count: 0,
      remove: () => {
        target.removeEventListener("error", onError);
        target.removeEventListener("unhandledrejection", onRejection);
      },
    };
    installs.set(target, entry);
  }
  entry.count += 1;
  const installed = entry;
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    installed.count -= 1;
    if (installed.count === 0) {
      installed.remove();
      installs.delete(target);
    }
  };
}

/** Whether a key-down opens the browser's developer tools (those do nothing here). */
export function isDevtoolsCombination(event: Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): boolean {
  const key = (event.code || event.key || "").replace(/^Key/, "").toLowerCase();
  if (key === "f12") return true;
  if (key !== "i" && key !== "j" && key !== "c") return false;
  const ctrlShift = event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey;
  const metaAlt = event.metaKey && event.altKey && !event.ctrlKey && !event.shiftKey;
  return ctrlShift || metaAlt;
}

export function installDevtoolsKeyGuard(doc: Document): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.isComposing) return;
    if (isDevtoolsCombination(event)) event.preventDefault();
  };
  doc.addEventListener("keydown", onKeyDown, true);
  return () => doc.removeEventListener("keydown", onKeyDown, true);
}
