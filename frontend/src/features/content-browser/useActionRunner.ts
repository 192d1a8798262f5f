// One action on the list's records at a time: while one runs another is refused with a notice,
// and the workspace cannot be switched away from it.
import { useCallback, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useNavigationLock } from "../../state/navigationLock";
import { actionFailureText, notify } from "../../records";

export interface ActionRunner {
  busy: boolean;
  /** Runs `work` unless another action runs; a failure is shown as a notice. */
  runAction: (work: () => Promise<unknown>) => Promise<void>;
  /** Runs `work` holding the runner; throws the "unavailable" text while another action runs, and passes failures on. */
  hold: (work: () => Promise<void>) => Promise<void>;
}

export function useActionRunner(t: Translator): ActionRunner {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  useNavigationLock(busy);
  const hold = useCallback(
    async (work: () => Promise<void>) => {
      if (busyRef.current) throw t("content_operation_unavailable");
      busyRef.current = true;
      setBusy(true);
      try {
        await work();
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [t],
  );
  const runAction = useCallback(
    async (work: () => Promise<unknown>) => {
      if (busyRef.current) {
        notify("warning", t("content_operation_unavailable"));
        return;
      }
      try {
        await hold(async () => {
          await work();
        });
      } catch (error) {
        const text = actionFailureText(error, t);
        if (text) notify("error", text, { durationMs: 5000 });
      }
    },
    [t, hold],
  );
  return { busy, runAction, hold };
}
