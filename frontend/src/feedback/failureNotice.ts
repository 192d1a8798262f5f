// How a view answers a failed call: a notice with the action and the error's own text (in the
// message bar, or at the bottom right with a report to the application error journal). Every
// failure text is built here, the same way in every view. Never a silent catch.
import { App as AntApp } from "antd";
import { useCallback, useRef } from "react";
import { reportFrontendError, type Operation } from "../boot/errors";
import type { MessageKey, Translator } from "../i18n/catalogue";
import { ErrorCodes, hasErrorCode } from "../ipc/errorCodes";

/** The text of a command's or a script's error, as the user should read it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message || error.name;
  const message = error !== null && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  if (typeof message === "string" && message.length > 0) return message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * The error's text as a notice shows it: a refusal the user can understand is said in their
 * language (the store refuses a manual change over an unreviewed AI change inside its SQLite
 * error text, which is no database fault), else the error's own text.
 */
export function shownErrorText(t: Translator, error: unknown): string {
  if (hasErrorCode(error, ErrorCodes.AI_REVIEW_REQUIRED)) return t("ai_review_required_refused");
  return errorText(error);
}

/**
 * Ends a rejection whose failure the callee has shown already (the settings store's notice, a
 * store's error that its views show), so the call site does not show it twice.
 */
export function shownByCallee(): void {}

export type FailureNotice = (title: MessageKey, error: unknown, operation?: Operation) => void;

/**
 * Shows failures inside the component library's App context, at the bottom right where they
 * cover no title bar. One notice per title: a failure that repeats (a query on every resize)
 * replaces its notice instead of stacking copies. The function stays the same across renders
 * (a language change included), so effects that report through it do not run, and report, again.
 */
export function useFailureNotice(t: Translator): FailureNotice {
  const { notification } = AntApp.useApp();
  const current = useRef({ notification, t });
  current.current = { notification, t };
  return useCallback<FailureNotice>((title, error, operation = "frontend_error") => {
    const { notification: notices, t: translate } = current.current;
    notices.error({ key: `failure:${title}`, title: translate(title), description: shownErrorText(translate, error), className: "failure-notice", placement: "bottomRight" });
    reportFrontendError(operation, error);
  }, []);
}

// Marks where a text takes the error's own text, to tell keys with a slot from keys without one.
const SLOT_PROBE = "\uE000";

/**
 * The text of a failed action: the title's text with the error's own text in its slot ({0}), or
 * after it joined as the language joins a detail ("操作失败：…", "Action failed: …"); the
 * title's text alone without an error.
 */
export function failureText(t: Translator, title: MessageKey, error?: unknown): string {
  if (error === undefined) return t(title);
  const detail = shownErrorText(t, error);
  if (t(title, SLOT_PROBE).includes(SLOT_PROBE)) return t(title, detail);
  return t("failure_with_detail", t(title), detail);
}

export interface FailureMessages {
  /** A failed action in the message bar at the top: `failureText` of the title and the error. */
  error(title: MessageKey, error?: unknown): void;
  /** A partial failure or a refusal the user can act on: the title's text with its values. */
  warning(title: MessageKey, ...values: unknown[]): void;
  /** A failure whose text the view's own rules made (assistant and AI history failures). */
  text(text: string): void;
}

/** The message-bar failures of a view, inside the component library's App context. */
export function useFailureMessages(t: Translator): FailureMessages {
  const { message } = AntApp.useApp();
  return {
    error: (title, error) => void message.error(failureText(t, title, error)),
    warning: (title, ...values) => void message.warning(t(title, ...values)),
    text: (text) => void message.error(text),
  };
}
