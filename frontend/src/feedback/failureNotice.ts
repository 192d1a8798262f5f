// How a view answers a failed call: a notice with the action and the error's own text, and a
// classification-only report to the application error journal. Never a silent catch.
import { App as AntApp } from "antd";
import { useCallback, useRef } from "react";
import { reportFrontendError, type Operation } from "../boot/errors";
import type { MessageKey, Translator } from "../i18n/catalogue";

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
    notices.error({ key: `failure:${title}`, title: translate(title), description: errorText(error), className: "failure-notice", placement: "bottomRight" });
    reportFrontendError(operation, error);
  }, []);
}
