// The title bar's sync button: the connection state, first match winning, its label and the
// invitations it counts (only incoming ones still waiting and not past their expiry).
import { describe, expect, it } from "vitest";
import type { LanDiscoveryStatus, LanInvitationView, LanSyncStatus } from "../../src/features/lan-sync/api";
import { lanButtonLabel, lanButtonState, pendingIncoming, takeFreshInvitations } from "../../src/features/lan-sync/useLanSyncButton";
import { translator } from "../../src/i18n/catalogue";

const NOW = 1_000_000;
const invitation = (direction: "incoming" | "outgoing", phase: string, expiresAt = NOW + 30_000): LanInvitationView => ({
  id: `${direction}-${phase}`,
  deviceId: "d".repeat(32),
  deviceName: "Bee",
  direction,
  phase,
  pairingCode: "123456",
  expiresAt,
  revision: 1,
  scope: {},
  members: [],
  error: null,
  peerId: null,
  confirmed: false,
});
const discovery = (invitations: LanInvitationView[], enabled = true) => ({ enabled, invitations }) as unknown as LanDiscoveryStatus;
const sync = (state: string, peers: string[] = [], error: string | null = null) =>
  ({ state, localPeerId: "me", peers: peers.map((id) => ({ id, name: id })), error }) as unknown as LanSyncStatus;

describe("sync button state", () => {
  const cases: Array<[string, LanDiscoveryStatus | null, LanSyncStatus | null, boolean, string]> = [
    ["switched off wins over everything", discovery([], false), sync("connected", ["me", "b"]), true, "disabled"],
    ["an unreadable status", discovery([]), null, true, "unavailable"],
    ["before the first status", null, null, false, "loading"],
    ["disconnected", discovery([]), sync("disconnected"), false, "disconnected"],
    ["a status error", discovery([]), sync("stopped", [], "SYNC_TIMEOUT"), false, "error"],
    ["hosting with a member", discovery([]), sync("hosting", ["me", "b"]), false, "connected"],
    ["hosting alone", discovery([]), sync("hosting", ["me"]), false, "waiting"],
    ["an invitation under way", discovery([invitation("outgoing", "connecting")]), sync("hosting", ["me"]), false, "connecting"],
    ["an incoming one waiting", discovery([invitation("incoming", "pending")]), sync("stopped"), false, "waiting"],
    ["nothing at all", discovery([invitation("incoming", "declined")]), sync("stopped"), false, "stopped"],
  ];
  it.each(cases)("%s", (_name, d, s, failed, expected) => {
    expect(lanButtonState(d, s, failed)).toBe(expected);
  });
});

describe("sync button label and count", () => {
  const t = translator("zh_CN");
  it("counts incoming invitations that can still be answered", () => {
    const d = discovery([
      invitation("incoming", "pending"),
      invitation("incoming", "accepted"),
      invitation("outgoing", "pending"),
      { ...invitation("incoming", "pending", NOW - 1), id: "old" },
    ]);
    expect(pendingIncoming(d, NOW).map((i) => i.id)).toEqual(["incoming-pending"]);
  });
  it("names the devices connected, or what the waiting waits for", () => {
    expect(lanButtonLabel(t, "connected", sync("hosting", ["me", "b", "c"]), 0)).toBe("已连接 2 台设备");
    expect(lanButtonLabel(t, "waiting", sync("stopped"), 1)).toBe("收到邀请，待你确认");
    expect(lanButtonLabel(t, "waiting", sync("stopped"), 0)).toBe("等待对方确认邀请");
    expect(lanButtonLabel(t, "stopped", sync("stopped"), 0)).toBe("未同步");
  });
});

describe("invitation notices", () => {
  it("tells of each invitation once per revision", () => {
    const told = new Set<string>();
    const first = invitation("incoming", "pending");
    expect(takeFreshInvitations(told, [first]).map((i) => i.revision)).toEqual([1]);
    expect(takeFreshInvitations(told, [first])).toEqual([]);
    // The inviting group changed (a member joined): the same invitation is new again.
    expect(takeFreshInvitations(told, [{ ...first, revision: 2 }]).map((i) => i.revision)).toEqual([2]);
  });
});
