// The sync status as the drawer's views share it: read once, then kept by the
// "lan-sync-status" event; command answers replace it too.
import { useCallback, useEffect, useState } from "react";
import { useFailureNotice } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { getLanSyncStatus, onLanSyncStatus, type LanSyncStatus } from "./api";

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
  return { status, readFailed, take, fail };
}
