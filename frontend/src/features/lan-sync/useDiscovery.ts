// The discovery status read once a second while the drawer is mounted, and the drawer's
// actions: one at a time per name, each keeping its error text and forcing a re-read.
import { useCallback, useEffect, useRef, useState } from "react";
import { getDiscoveryStatus, type LanDiscoveryStatus } from "./api";
import { beginLanAction, endLanAction } from "./lanActions";

export interface Discovery {
  status: LanDiscoveryStatus | null;
  readFailed: boolean;
  busy: string | null;
  errors: Record<string, string | undefined>;
  run: (name: string, action: () => Promise<LanDiscoveryStatus | null | unknown>) => Promise<boolean>;
  clearError: (name: string) => void;
}

function isStatus(value: unknown): value is LanDiscoveryStatus {
  return typeof value === "object" && value !== null && "devices" in value && "invitations" in value;
}

export function useDiscovery(errorText: (error: unknown) => string): Discovery {
  const [status, setStatus] = useState<LanDiscoveryStatus | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string | undefined>>({});
  // Reads that began before an action are dropped: the action's answer is newer.
  const actionSerial = useRef(0);
  const putOff = useRef(false);

  const read = useCallback(async () => {
    const serial = actionSerial.current;
    try {
      const next = await getDiscoveryStatus();
      if (serial === actionSerial.current) {
        setStatus(next);
        setReadFailed(false);
      }
    } catch {
      if (serial === actionSerial.current) setReadFailed(true);
    }
  }, []);

  useEffect(() => {
    void read();
    const timer = window.setInterval(() => {
      if (putOff.current) {
        putOff.current = false;
        return;
      }
      void read();
    }, 1000);
    return () => window.clearInterval(timer);
  }, [read]);

  const run = useCallback(
    async (name: string, action: () => Promise<unknown>) => {
      if (busy) return false;
      actionSerial.current += 1;
      putOff.current = true;
      setBusy(name);
      setErrors((e) => ({ ...e, [name]: undefined }));
      // The title bar's button shows the action too.
      beginLanAction(name);
      let ok = false;
      try {
        const answer = await action();
        if (isStatus(answer)) setStatus(answer);
        actionSerial.current += 1;
        ok = true;
        return true;
      } catch (error) {
        setErrors((e) => ({ ...e, [name]: errorText(error) }));
        actionSerial.current += 1;
        void read();
        return false;
      } finally {
        endLanAction(name, ok);
        setBusy(null);
      }
    },
    [busy, errorText, read],
  );

  const clearError = useCallback((name: string) => setErrors((e) => ({ ...e, [name]: undefined })), []);
  return { status, readFailed, busy, errors, run, clearError };
}
