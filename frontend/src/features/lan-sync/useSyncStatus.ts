// The sync status as the drawer's views share it: read once, then kept by the
// "lan-sync-status" event; command answers replace it too. A file's progress here comes with
// no event of its own, so while one is on its way the status is read again each second.
import { useCallback, useEffect, useState } from "react";
import { useFailureNotice } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { getLanSyncStatus, onLanSyncStatus, type LanSyncStatus } from "./api";

const INCOMING_READ_MS = 1000;

export interface SyncStatusHandle {
  status: LanSyncStatus | null;
  /** The last read failed (the status shown is the last good one). */
  readFailed: boolean;
  take: (next: LanSyncStatus) => void;
  fail: ReturnType<typeof useFailureNotice>;
}

export function useSyncStatus(t: Translator): SyncStatusHandle {
  const fail = useFailureNotice(t);
  const [status, setStatus] = useState<LanSyncStatus | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    // Subscribe first, then read: a status emitted between the two is not lost.
    onLanSyncStatus(setStatus).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
        getLanSyncStatus().then(
          (next) => {
            setStatus(next);
            setReadFailed(false);
          },
          (error) => {
            setReadFailed(true);
            fail("lan_sync_state_unavailable", error);
          },
        );
      },
      (error) => fail("lan_sync_state_unavailable", error),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [fail]);
  const take = useCallback((next: LanSyncStatus) => {
    setStatus(next);
    setReadFailed(false);
  }, []);
  const arriving = (status?.incomingFiles ?? []).some((f) => f.phase === "receiving" || f.phase === "saving" || f.phase === "paused");
  useEffect(() => {
    if (!arriving) return;
    const timer = window.setInterval(() => getLanSyncStatus().then(take, () => undefined), INCOMING_READ_MS);
    return () => window.clearInterval(timer);
  }, [arriving, take]);
  return { status, readFailed, take, fail };
}
