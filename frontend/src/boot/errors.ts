// Front-end failures go to the back end's application error journal as a
// classification only (never the message text).
import { invoke } from "../ipc";

export function reportFrontendError(operation: string, reason: unknown): void {
  console.error(`[${operation}]`, reason);
  void invoke("record_app_diagnostic", { event: { operation, errorKind: "frontend" } }).catch(() => {});
}

export function installGlobalErrorReporting(target: Window): void {
  target.addEventListener("error", (event) => reportFrontendError("window_error", event.error ?? event.message));
  target.addEventListener("unhandledrejection", (event) => reportFrontendError("unhandled_rejection", event.reason));
}

/** The developer tools stay closed: their keys do nothing in the application's pages. */
export function installDevtoolsKeyGuard(doc: Document): void {
  doc.addEventListener(
    "keydown",
    (event) => {
      const key = event.key.toUpperCase();
      const inspector = event.ctrlKey && event.shiftKey && (key === "I" || key === "J" || key === "C");
      if (key === "F12" || inspector) {
        event.preventDefault();
        event.stopPropagation();
      }
    },
    true,
  );
}
