// How the main window confirms finished work: toasts inside the window and system notifications.
// Every notification re-checks, after each await, that it is still wanted: the feedback layer
// is mounted, notifications are still on and were not switched off since the work was done.
import { notifications } from "../ipc";

export type ToastKind = "success" | "info" | "warning" | "error" | "loading";

export interface Toast {
  kind: ToastKind;
  text: string;
  key?: string;
  durationMs?: number; // 0 keeps it until replaced or closed
  // Shown only while the window is visible, not minimised and the document is visible.
  visibleWindowOnly?: boolean;
  action?: { label: string; run: () => void };
}

export type ToastSink = (toast: Toast) => void;

let sink: ToastSink = (toast) => (toast.kind === "error" ? console.error(toast.text) : console.info(toast.text));
let epoch = 0;
let mounted = false;

/** Installs the window's toast renderer; the feedback layer is active while it is installed. */
export function installFeedback(next: ToastSink): () => void {
  sink = next;
  mounted = true;
  const mine = ++epoch;
  return () => {
    if (epoch === mine) {
      mounted = false;
      epoch += 1;
    }
  };
}

export function toast(t: Toast): void {
  if (t.visibleWindowOnly && typeof document !== "undefined" && document.visibilityState === "hidden") return;
  try {
    sink(t);
  } catch (error) {
    console.error("toast failed", error);
  }
}

export type NotificationEvent = "text_saved" | "image_saved" | "file_referenced" | "ocr_done" | "clipboard_collection_toggled";

// The setting that turns each event's notification on.
const EVENT_SETTING: Record<NotificationEvent, string> = {
  text_saved: "notify_text_paste",
  image_saved: "notify_screenshot",
  file_referenced: "notify_path_ref",
  ocr_done: "notify_ocr_done",
  clipboard_collection_toggled: "notify_clipboard_collection_toggle",
};

/** What notifications read of the settings; the settings store provides it when it loads. */
export interface NotificationSettings {
  loaded(): boolean;
  values(): Readonly<Record<string, unknown>>;
  // Switch-offs of notification settings since the page started, per key.
  switchOffs(): Readonly<Record<string, number>>;
}

// Until settings are loaded nothing is sent.
let settings: NotificationSettings = { loaded: () => false, values: () => ({}), switchOffs: () => ({}) };

export function provideNotificationSettings(source: NotificationSettings): void {
  settings = source;
}

const PRODUCT = "Tessmark";
const FAILURE_WINDOW_MS = 30000;
let lastNotificationFailure = -Infinity;

/** A test that tells whether feedback requested now may still be delivered. */
function guard(event?: NotificationEvent): () => boolean {
  const startEpoch = epoch;
  const offs = { ...settings.switchOffs() };
  const keys = ["notification_system_enabled", "__reload", ...(event ? [EVENT_SETTING[event]] : [])];
  return () => {
    if (!mounted || epoch !== startEpoch || !settings.loaded()) return false;
    const s = settings.values();
    if (s.notification_system_enabled !== true) return false;
    if (event && s[EVENT_SETTING[event]] === false) return false;
    const now = settings.switchOffs();
    return keys.every((k) => (now[k] ?? 0) === (offs[k] ?? 0));
  };
}

/**
 * The test of a capture's result notice while the window stays hidden: it stands in for the
 * window, so only the capture notifications' own switch turns it off, not the general one.
 */
function captureNoticeGuard(): () => boolean {
  const startEpoch = epoch;
  const offs = { ...settings.switchOffs() };
  const keys = ["__reload", EVENT_SETTING.image_saved];
  return () => {
    if (!mounted || epoch !== startEpoch || !settings.loaded()) return false;
    if (settings.values()[EVENT_SETTING.image_saved] === false) return false;
    const now = settings.switchOffs();
    return keys.every((k) => (now[k] ?? 0) === (offs[k] ?? 0));
  };
}

/** Whether the capture notifications are on; a capture's result notice needs nothing else. */
export function captureNoticesWanted(): boolean {
  return captureNoticeGuard()();
}

/** Whether a capture's result notice could show now: capture notifications on and a server answers. */
export async function captureNoticesShow(): Promise<boolean> {
  const isAllowed = captureNoticeGuard();
  if (!isAllowed()) return false;
  try {
    return (await notifications.available()) === true && isAllowed();
  } catch {
    return false;
  }
}

/** The result notice of a capture whose window stays hidden; false when not shown (off, no server). */
export async function notifyCaptureResult(text: string, action: { id: string; label: string }): Promise<boolean> {
  try {
    return (await captureNoticesShow()) && (await sendSystemNotification(PRODUCT, text, { isAllowed: captureNoticeGuard(), action }));
  } catch (error) {
    console.error("System notification failed", error);
    return false;
  }
}

/** Sends one system notification; false when it was not allowed or failed. */
export async function sendSystemNotification(
  title: string,
  body: string,
  options: { requestPermission?: boolean; isAllowed?: () => boolean; action?: { id: string; label: string } } = {},
): Promise<boolean> {
  const allowed = options.isAllowed ?? (() => true);
  if (!allowed()) return false;
  let granted = (await notifications.isPermissionGranted()) === true;
  if (!allowed()) return false;
  if (!granted && options.requestPermission !== false) {
    granted = (await notifications.requestPermission()) === "granted";
    if (!allowed()) return false;
  }
  if (!granted) return false;
  await notifications.notify(options.action ? { title, body, action: options.action } : { title, body });
  return true;
}

function notificationFailed(error: unknown, warning: string): void {
  console.error("System notification failed", error);
  const now = Date.now();
  if (now - lastNotificationFailure < FAILURE_WINDOW_MS) return;
  lastNotificationFailure = now;
  toast({ kind: "warning", key: "notification-feedback-notification", text: warning, durationMs: 4000 });
}

/** The notification of finished work, titled with the product name. */
export function notifyOperation(event: NotificationEvent, text: string, failureText: string): void {
  const isAllowed = guard(event);
  if (!isAllowed()) return;
  sendSystemNotification(PRODUCT, text, { isAllowed }).catch((error) => notificationFailed(error, failureText));
}

/** A failure's notification (no sound), when notifications are on. */
export function notifyError(text: string, failureText: string, event?: NotificationEvent): void {
  const isAllowed = guard(event);
  if (!isAllowed()) return;
  sendSystemNotification(PRODUCT, text, { isAllowed }).catch((error) => notificationFailed(error, failureText));
}

/** Test seam. */
export function resetFeedbackForTests(): void {
  lastNotificationFailure = -Infinity;
  mounted = false;
  epoch += 1;
}
