// The changes sent and received since the application started, across reconnects: each
// session's counters start at 0 (the back end's are per session), so every session's last
// counts are kept and summed; a session's counters falling back count as a restart of it.
import type { LanSyncStatus } from "./api";

interface Counted {
  sent: number;
  received: number;
  baseSent: number;
  baseReceived: number;
}

const sessions = new Map<string, Counted>();

export function changeCounts(status: LanSyncStatus | null): { sent: number; received: number } {
  // Only a session's own statuses count (a stopped one may still carry its last numbers).
  if (status?.localPeerId) {
    const id = status.localPeerId;
    const sent = status.sentChanges ?? 0;
    const received = status.receivedChanges ?? 0;
    const seen = sessions.get(id) ?? { sent: 0, received: 0, baseSent: 0, baseReceived: 0 };
    if (sent < seen.sent) seen.baseSent += seen.sent;
    if (received < seen.received) seen.baseReceived += seen.received;
    seen.sent = sent;
    seen.received = received;
    sessions.set(id, seen);
  }
  let sent = 0;
  let received = 0;
  for (const s of sessions.values()) {
    sent += s.baseSent + s.sent;
    received += s.baseReceived + s.received;
  }
  return { sent, received };
}

/** For tests: forgets every session. */
export function resetChangeCounts(): void {
  sessions.clear();
}
