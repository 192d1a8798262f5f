// What the back end put on the clipboard after something arrived from another device: the
// paths of records an automatic sync brought ("lan-sync-clipboard") and the text or file paths
// of a transfer ("lan-transfer-clipboard"). Each is told in the window for 3 s.
import { listen } from "../../ipc";
import { toast } from "../../feedback/toast";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { currentSettings } from "../../app-settings";

const NOTICE_MS = 3000;

export interface ClipboardReport {
  success: boolean;
  kind: string;
  count: number;
  name: string;
}

export function clipboardReport(payload: unknown): ClipboardReport | null {
  const raw = (payload ?? {}) as Record<string, unknown>;
  if (typeof raw.success !== "boolean") return null;
  const count = typeof raw.count === "number" && Number.isSafeInteger(raw.count) && raw.count >= 0 ? raw.count : 0;
  return { success: raw.success, kind: typeof raw.kind === "string" ? raw.kind : "files", count, name: typeof raw.name === "string" ? raw.name : "" };
}

/** The text of a synced-paths report. */
export function syncedPathsNotice(r: ClipboardReport): { key: MessageKey; args: unknown[] } {
  return r.success ? { key: "lan_sync_copy_paths_done", args: [r.count] } : { key: "lan_sync_copy_paths_failed", args: [] };
}

/** The text of a transfer report: the text, one file by name, or several files by count. */
export function transferNotice(r: ClipboardReport): { key: MessageKey; args: unknown[] } {
  if (r.kind === "text") return { key: r.success ? "lan_live_copied_text" : "lan_live_copy_text_failed", args: [] };
  if (!r.success) return { key: "lan_live_copy_files_failed", args: [] };
  return r.count === 1 && r.name ? { key: "lan_live_copied_file", args: [r.name] } : { key: "lan_live_copied_files", args: [r.count] };
}

/** Subscribes for the window's lifetime; returns the undo. */
export function installLanClipboardNotices(): () => void {
  let disposed = false;
  const show = (key: string, notice: { key: MessageKey; args: unknown[] }, ok: boolean) =>
    toast({ kind: ok ? "success" : "warning", key, text: translate(currentSettings().language, notice.key, ...notice.args), durationMs: NOTICE_MS });
  const subscriptions = [
    listen("lan-sync-clipboard", (event) => {
      const r = clipboardReport(event.payload);
      if (!disposed && r) show("lan-sync-clipboard", syncedPathsNotice(r), r.success);
    }),
    listen("lan-transfer-clipboard", (event) => {
      const r = clipboardReport(event.payload);
      if (!disposed && r) show("lan-transfer-clipboard", transferNotice(r), r.success);
    }),
  ];
  for (const subscription of subscriptions) subscription.catch((error) => console.error("LAN clipboard listener failed", error));
  return () => {
    disposed = true;
    for (const subscription of subscriptions) void subscription.then((undo) => undo()).catch(() => undefined);
  };
}
