// How content operations talk to the user: plain messages, undo toasts (one live undo per key)
// and the dialog that asks whether to keep a manual edit over unconfirmed AI changes. The
// component library's App context is installed by a mounted view; without one the static forms
// are used.
import { App as AntApp, message as staticMessage, Modal } from "antd";
import type { MessageInstance } from "antd/es/message/interface";
import type { HookAPI } from "antd/es/modal/useModal";
import { useEffect, type KeyboardEvent, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";

interface Host {
  message: MessageInstance;
  modal: Pick<HookAPI, "confirm">;
}

const hosts: Host[] = [];
const current = (): Host => hosts[hosts.length - 1] ?? { message: staticMessage, modal: Modal };

/** Installs the App context's message and modal for the operations while the caller is mounted. */
export function useContentOperationsHost(): void {
  const { message, modal } = AntApp.useApp();
  useEffect(() => {
    const host = { message, modal };
    hosts.push(host);
    return () => {
      const at = hosts.indexOf(host);
      if (at >= 0) hosts.splice(at, 1);
    };
  }, [message, modal]);
}

export type NoticeKind = "success" | "info" | "warning" | "error";

export function notify(kind: NoticeKind, content: ReactNode, options: { key?: string; durationMs?: number } = {}): void {
  void current().message.open({ type: kind, content, key: options.key, duration: (options.durationMs ?? 3000) / 1000 });
}

/** A message with a link after its text (the link closes it). */
export function notifyWithLink(kind: NoticeKind, text: string, label: string, onClick: () => void, options: { key?: string; durationMs?: number } = {}): void {
  const key = options.key ?? `notice-link:${text}`;
  notify(
    kind,
    <span>
      {text}{" "}
      <a
        role="button"
        tabIndex={0}
        onClick={() => {
          current().message.destroy(key);
          onClick();
        }}
      >
        {label}
      </a>
    </span>,
    { ...options, key },
  );
}

/** How long an undo is offered; 3 s proved too short to read the notice and reach its button. */
export const UNDO_WINDOW_MS = 8000;

/**
 * When an undo may start: within 8 s of the toast being shown, not counting the time the
 * pointer rests on it (the toast stays up meanwhile), and one at a time.
 */
export class UndoGate {
  private running = false;
  private heldSince: number | null = null;
  constructor(private shownAt: number) {}
  /** Takes the start of an undo at `now`, or refuses it. */
  begin(now: number): boolean {
    if (this.running || (this.heldSince === null && now - this.shownAt > UNDO_WINDOW_MS)) return false;
    this.running = true;
    return true;
  }
  /** The pointer entered the toast: the window stops running. */
  hold(now: number): void {
    this.heldSince ??= now;
  }
  /** The pointer left: the window runs on from where it stood. */
  release(now: number): void {
    if (this.heldSince === null) return;
    this.shownAt += now - this.heldSince;
    this.heldSince = null;
  }
  /** A failed undo re-arms the window from `now`. */
  failed(now: number): void {
    this.running = false;
    this.shownAt = now;
  }
  get busy(): boolean {
    return this.running;
  }
}

export const AI_EDIT_CANCELLED = "AI_EDIT_CANCELLED";
export const isCancellation = (error: unknown) => String(error instanceof Error ? error.message : error).includes(AI_EDIT_CANCELLED);

const liveToasts = new Map<string, () => void>();

export interface UndoToastOptions {
  key: string;
  relatedKeys?: string[];
  text: string;
  undo: () => Promise<void>;
  /** The message shown for a failed undo, "{0}" being the error text. */
  errorText: (error: unknown) => string;
  actionLabel?: string;
  t: Translator;
  now?: () => number;
}

/** Closes the toast under `key` (its undo is no longer offered). */
export function closeUndoToast(key: string): void {
  liveToasts.get(key)?.();
}

export function showUndoToast(options: UndoToastOptions): void {
  const now = options.now ?? (() => Date.now());
  for (const key of [options.key, ...(options.relatedKeys ?? [])]) closeUndoToast(key);
  const messageKey = `undo-toast:${options.key}`;
  const gate = new UndoGate(now());
  const close = () => {
    current().message.destroy(messageKey);
    if (liveToasts.get(options.key) === close) liveToasts.delete(options.key);
  };
  liveToasts.set(options.key, close);
  const run = async () => {
    if (!gate.begin(now())) return;
    render(0);
    try {
      await options.undo();
      close();
    } catch (error) {
      gate.failed(now());
      render(UNDO_WINDOW_MS);
      if (!isCancellation(error)) notify("error", options.errorText(error), { durationMs: 4000 });
    }
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    void run();
  };
  const render = (durationMs: number) => {
    if (liveToasts.get(options.key) !== close) return;
    void current().message.open({
      type: "info",
      key: messageKey,
      duration: durationMs / 1000,
      // The toast stays while the pointer is on it, and so does its undo.
      pauseOnHover: true,
      className: "content-undo-toast",
      content: (
        <span onMouseEnter={() => gate.hold(now())} onMouseLeave={() => gate.release(now())}>
          {options.text}{" "}
          <a role="button" tabIndex={0} className="content-undo-action" onClick={() => void run()} onKeyDown={onKey}>
            <b>{options.actionLabel ?? options.t("undo")}</b>
          </a>
        </span>
      ),
      onClose: () => {
        if (!gate.busy && liveToasts.get(options.key) === close) liveToasts.delete(options.key);
      },
    });
  };
  render(UNDO_WINDOW_MS);
}

/** Asks whether to save over `count` unconfirmed AI changes; "view" sends the change ids on. */
export function confirmOverAiChanges(t: Translator, count: number, changeIds: string[]): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (answer: boolean) => {
      if (settled) return;
      settled = true;
      resolve(answer);
    };
    const dialog = current().modal.confirm({
      title: t("ai_review_edit_title"),
      content: (
        <div>
          <p>{t("ai_review_edit_description", count)}</p>
          <a
            role="button"
            tabIndex={0}
            onClick={() => {
              finish(false);
              dialog.destroy();
              window.dispatchEvent(new CustomEvent("tessmark:open-ai-history", { detail: { changeIds } }));
            }}
          >
            {t("ai_review_edit_view")}
          </a>
        </div>
      ),
      okText: t("ai_review_edit_save"),
      cancelText: t("ai_review_edit_cancel"),
      okButtonProps: { autoFocus: false },
      cancelButtonProps: { autoFocus: true },
      autoFocusButton: "cancel",
      onOk: () => finish(true),
      onCancel: () => finish(false),
      afterClose: () => finish(false),
    });
  });
}
