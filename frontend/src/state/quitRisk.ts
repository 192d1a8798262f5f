// Whether quitting now would lose work: every view with unsaved or running work registers one
// test, and the answer to the back end's quit request (and to page reloads) asks them all.
import { useEffect, useRef } from "react";
import { command, listen } from "../ipc";

/** Tells the back end whether a quit may go ahead now (busy: work would be lost). */
const answerQuitRequest = command<{ serial: unknown; busy: boolean }, null>("answer_quit_request");

type RiskTest = () => boolean;

const tests = new Set<{ current: RiskTest }>();

/** Registers a test while it is mounted; it always calls the caller's latest function. */
export function registerQuitRisk(test: RiskTest): () => void {
  const entry = { current: test };
  tests.add(entry);
  return () => tests.delete(entry);
}

/** True when any registered view reports work at risk; a test that throws counts as work. */
export function hasQuitRisk(): boolean {
  for (const entry of [...tests]) {
    try {
      if (entry.current()) return true;
    } catch (error) {
      console.error("Quit-risk check failed", error);
      return true;
    }
  }
  return false;
}

/** The view hook: `test` is read afresh on every call, so it sees current state. */
export function useQuitRisk(test: RiskTest): void {
  const latest = useRef(test);
  latest.current = test;
  useEffect(() => registerQuitRisk(() => latest.current()), []);
}

/** Answers every `application-quit-requested` while installed; returns the uninstaller. */
export function installQuitAnswer(): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  void listen<unknown>("application-quit-requested", (event) => {
    if (disposed) return;
    const busy = hasQuitRisk();
    answerQuitRequest({ serial: event.payload, busy }).catch((error) => console.error("Failed to answer the quit request:", error));
  }).then(
    (undo) => {
      if (disposed) undo();
      else unlisten = undo;
    },
    (error) => console.error("Quit request listener failed", error),
  );
  return () => {
    disposed = true;
    unlisten?.();
  };
}
