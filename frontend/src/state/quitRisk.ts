// Whether quitting now would lose work: every view with unsaved or running work registers one
// test, and the answer to the back end's quit request (and to page reloads) asks them all.
import { useEffect, useRef } from "react";
import { command, listen } from "../ipc";

/** Tells the back end whether a quit may go ahead now (busy: work would be lost). */
const answerQuitRequest = command<{ serial: unknown; busy: boolean }, null>("answer_quit_request");

type RiskTest = () => boolean;

interface RiskEntry {
  current: RiskTest;
  /** The work ends by itself within moments (a capture whose selection was just closed). */
  brief: boolean;
}

const tests = new Set<RiskEntry>();

/** How long a quit request waits for brief work to end before it answers busy (the back end waits 3 s). */
export const BRIEF_WORK_WAIT_MS = 1500;

/** Registers a test while it is mounted; it always calls the caller's latest function. */
export function registerQuitRisk(test: RiskTest, options: { brief?: boolean } = {}): () => void {
  const entry = { current: test, brief: options.brief === true };
  tests.add(entry);
  return () => tests.delete(entry);
}

/** "lasting" when a view reports work that stays, "brief" when only brief work runs. */
function quitRisk(): "none" | "brief" | "lasting" {
  let found: "none" | "brief" = "none";
  for (const entry of [...tests]) {
    try {
      if (!entry.current()) continue;
      if (!entry.brief) return "lasting";
      found = "brief";
    } catch (error) {
      console.error("Quit-risk check failed", error);
      return "lasting";
    }
  }
  return found;
}

/** True when any registered view reports work at risk; a test that throws counts as work. */
export function hasQuitRisk(): boolean {
  return quitRisk() !== "none";
}

/** The view hook: `test` is read afresh on every call, so it sees current state. */
export function useQuitRisk(test: RiskTest, options: { brief?: boolean } = {}): void {
  const latest = useRef(test);
  latest.current = test;
  const brief = options.brief === true;
  useEffect(() => registerQuitRisk(() => latest.current(), { brief }), [brief]);
}

/** Whether quitting now loses work: brief work gets its moment to end before the answer says so. */
async function busyForQuit(): Promise<boolean> {
  const deadline = Date.now() + BRIEF_WORK_WAIT_MS;
  let risk = quitRisk();
  while (risk === "brief" && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    risk = quitRisk();
  }
  return risk !== "none";
}

/** Answers every `application-quit-requested` while installed; returns the uninstaller. */
export function installQuitAnswer(): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  void listen<unknown>("application-quit-requested", (event) => {
    if (disposed) return;
    void busyForQuit().then((busy) =>
      answerQuitRequest({ serial: event.payload, busy }).catch((error) => console.error("Failed to answer the quit request:", error)),
    );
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
