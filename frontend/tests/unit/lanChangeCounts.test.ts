// The change counts the drawer shows: summed over sessions, kept across reconnects and a
// session's counters starting again, and not counted twice for a repeated status.
import { beforeEach, describe, expect, it } from "vitest";
import type { LanSyncStatus } from "../../src/features/lan-sync/api";
import { changeCounts, resetChangeCounts } from "../../src/features/lan-sync/changeCounts";

const status = (localPeerId: string | null, sent: number, received: number) =>
  ({ localPeerId, sentChanges: sent, receivedChanges: received }) as unknown as LanSyncStatus;

describe("LAN change counts", () => {
  beforeEach(resetChangeCounts);
  it("keeps what earlier sessions counted when a reconnect starts at 0", () => {
    expect(changeCounts(status("a", 3, 5))).toEqual({ sent: 3, received: 5 });
    expect(changeCounts(status("a", 3, 5))).toEqual({ sent: 3, received: 5 });
    expect(changeCounts(status(null, 3, 5))).toEqual({ sent: 3, received: 5 });
    expect(changeCounts(status("b", 0, 0))).toEqual({ sent: 3, received: 5 });
    expect(changeCounts(status("b", 2, 1))).toEqual({ sent: 5, received: 6 });
    // The same session's counters starting again.
    expect(changeCounts(status("b", 0, 0))).toEqual({ sent: 5, received: 6 });
    expect(changeCounts(status("b", 1, 0))).toEqual({ sent: 6, received: 6 });
    expect(changeCounts(null)).toEqual({ sent: 6, received: 6 });
  });
});
