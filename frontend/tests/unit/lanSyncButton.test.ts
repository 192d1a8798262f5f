// The title bar's sync button: the connection state, first match winning, its label and the
// invitations it counts (only incoming ones still waiting and not past their expiry).
import { describe, expect, it } from "vitest";
import type { LanDiscoveryStatus, LanIncomingFile, LanInvitationView, LanSyncStatus } from "../../src/features/lan-sync/api";
import type { LanActions } from "../../src/features/lan-sync/lanActions";
import { copyUnavailable } from "../../src/features/lan-sync/LocalOptions";
import { addedContent, sendingMode } from "../../src/features/lan-sync/scope";
import {
  incomingFileLabel,
  historyProgressLabel,
  hostSilent,
  lanButtonLabel,
  lanButtonState,
  pendingIncoming,
  sameAnswer,
  scopeExpansion,
  takeFreshFailures,
  takeFreshInvitations,
} from "../../src/features/lan-sync/useLanSyncButton";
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

  // Actions under way in the drawer, and automatic recovery, come before the session's own state.
  const running = (...names: string[]): LanActions => ({ running: names, failed: false });
  const recovering = (repairState: string, paused = false) =>
    ({ enabled: true, invitations: [], autoRecoveryActive: true, repairPaused: paused, repairState }) as unknown as LanDiscoveryStatus;
  const withActions: Array<[string, LanDiscoveryStatus | null, LanSyncStatus | null, LanActions, string]> = [
    ["switching network access off", discovery([]), sync("connected", ["me", "b"]), running("network-disable"), "stopping"],
    ["switching it on, though still off", discovery([], false), sync("stopped"), running("network-enable"), "connecting"],
    ["switched off, a stop running", discovery([], false), sync("hosting", ["me"]), running("stop"), "disabled"],
    ["a start", discovery([]), sync("stopped"), running("start"), "connecting"],
    ["a join, before any status", discovery([]), null, running("join"), "connecting"],
    ["a rejoin of the group", discovery([]), sync("disconnected"), running("rejoin:group"), "connecting"],
    ["a stop while connected", discovery([]), sync("connected", ["me", "b"]), running("stop"), "stopping"],
    ["forgetting the group", discovery([]), sync("connected", ["me", "b"]), running("forget-group"), "stopping"],
    ["an invite being sent", discovery([]), sync("hosting", ["me"]), running("invite:d1"), "connecting"],
    ["a scope change is no connection change", discovery([]), sync("hosting", ["me", "b"]), running("scope"), "connected"],
    ["recovery waiting for the group", recovering("waiting"), sync("disconnected"), running(), "recovering"],
    ["recovery while a peer is connected", recovering("recovering"), sync("connected", ["me", "b"]), running(), "connected"],
    ["recovery paused", recovering("waiting", true), sync("disconnected"), running(), "disconnected"],
    ["recovery idle", recovering("idle"), sync("stopped"), running(), "stopped"],
    ["a failed action while stopped", discovery([]), sync("stopped"), { running: [], failed: true }, "error"],
    ["a failed action while hosting", discovery([]), sync("hosting", ["me"]), { running: [], failed: true }, "waiting"],
  ];
  it.each(withActions)("%s", (_name, d, s, actions, expected) => {
    expect(lanButtonState(d, s, false, actions)).toBe(expected);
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
  it("tells a member whose host stopped answering before its session gives up", () => {
    const member = (silentMs: number) => ({ ...sync("connected", ["me", "host"]), intervalSeconds: 5, lastSyncAt: NOW - silentMs });
    expect(lanButtonState(null, member(10_000), false, undefined, NOW)).toBe("connected");
    expect(lanButtonState(null, member(15_001), false, undefined, NOW)).toBe("recovering");
    expect(hostSilent(member(15_001), NOW)).toBe(true);
    // The back end's own word counts at once, also before the window's clock has run out.
    expect(hostSilent({ ...member(1_000), hostLost: true }, NOW)).toBe(true);
    // A host's own status is never "silent": it is the one that answers.
    expect(hostSilent({ ...member(60_000), state: "hosting" }, NOW)).toBe(false);
  });
  it("names the devices connected, or what the waiting waits for", () => {
    expect(lanButtonLabel(t, "connected", sync("hosting", ["me", "b", "c"]), 0)).toBe("已连接 2 台设备");
    expect(lanButtonLabel(t, "waiting", sync("stopped"), 1)).toBe("收到邀请，待你确认");
    expect(lanButtonLabel(t, "waiting", sync("stopped"), 0)).toBe("等待对方确认邀请");
    expect(lanButtonLabel(t, "stopped", sync("stopped"), 0)).toBe("未同步");
    const en = translator("en_US");
    expect(lanButtonLabel(en, "connected", sync("hosting", ["me", "b"]), 0)).toBe("Connected to 1 device");
    expect(lanButtonLabel(en, "connected", sync("hosting", ["me", "b", "c"]), 0)).toBe("Connected to 2 devices");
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

describe("scope expanded notice", () => {
  const t = translator("zh_CN");
  const live = (scope: Record<string, unknown>, over: Partial<LanSyncStatus> = {}) =>
    ({ ...sync("connected", ["me", "b"]), invitation: null, scope, ...over }) as LanSyncStatus;
  const base = { images: true, ocr: true, favorites: false, paste: false, pasteText: true, files: false };
  it("names the categories and options turned on, a category's own options inside it", () => {
    expect(addedContent(t, base, { ...base, favorites: true, paste: true, files: true, fileTags: false })).toEqual([
      "图片 · 收藏",
      "粘贴内容",
      "文件",
    ]);
    // An option of a category that is off shares nothing yet.
    expect(addedContent(t, base, { ...base, pasteImages: true })).toEqual([]);
    expect(addedContent(t, { ...base, paste: true }, base)).toEqual([]);
  });
  it("tells only of the same session while another device is there", () => {
    const wider = { ...base, favorites: true };
    const cases: Array<[string, LanSyncStatus | null, LanSyncStatus, number]> = [
      ["the same session", live(base), live(wider), 1],
      ["the first status", null, live(wider), 0],
      ["another peer id", live(base), live(wider, { localPeerId: "other" }), 0],
      ["another invitation", live(base), live(wider, { invitation: "tessmark-sync://x" }), 0],
      ["another file session", live(base, { fileSession: 1 }), live(wider, { fileSession: 2 }), 0],
      ["hosting alone", live(base, { peers: [{ id: "me", name: "me" }] }), live(wider, { peers: [{ id: "me", name: "me" }] }), 0],
    ];
    for (const [name, before, after, count] of cases) expect(scopeExpansion(t, before, after).length, name).toBe(count);
  });
  it("reads the sending mode the notice names", () => {
    expect(sendingMode(undefined)).toBe("unknown");
    expect(sendingMode({ markedOnly: false })).toBe("new");
    expect(sendingMode({ markedOnly: true, groups: true, allGroups: false, groupKeys: [] })).toBe("unmatched");
    expect(sendingMode({ markedOnly: true, groups: true, allGroups: false, groupKeys: ["paste:g1"] })).toBe("marked");
    expect(sendingMode({ markedOnly: true, tagsEnabled: true, allTags: false, tagNames: [] })).toBe("unmatched");
    expect(sendingMode({ markedOnly: true, tagsEnabled: true, allTags: true, tagNames: [] })).toBe("marked");
  });
});

describe("copy paths availability", () => {
  const t = translator("zh_CN");
  const on = { images: true, paste: true, pasteText: false, pasteImages: false, files: false };
  const status = (scope: Record<string, unknown>, peers = ["me", "b"]) => ({ ...sync("connected", peers), scope }) as LanSyncStatus;
  const cases: Array<[string, LanSyncStatus | null, boolean, string, string | null]> = [
    ["unreadable status", status(on), true, "images", "暂时无法读取连接状态。"],
    ["alone in the group", status(on, ["me"]), false, "images", "连接设备后可用。"],
    ["images shared", status(on), false, "images", null],
    ["files not shared", status(on), false, "files", "先在上方开启「文件」。"],
    ["paste without text or images", status(on), false, "paste", "先在上方勾选要同步的文字或图片。"],
    ["paste with its text", status({ ...on, pasteText: true }), false, "paste", null],
  ];
  it.each(cases)("%s", (_name, s, failed, category, expected) => {
    expect(copyUnavailable(t, s, failed, category)).toBe(expected);
  });
});

describe("incoming files", () => {
  const file = (name: string, phase: string, sequence = 1, error: string | null = null): LanIncomingFile => ({
    sequence, peerId: "b", peerName: "Bee", name, size: 10, bytes: 4, phase, error,
  });
  const withFiles = (files?: LanIncomingFile[]) => ({ ...sync("connected", ["me", "b"]), incomingFiles: files }) as LanSyncStatus;
  const cases: Array<[string, "zh_CN" | "en_US", LanIncomingFile[] | undefined, string | null]> = [
    ["none listed", "zh_CN", undefined, null],
    ["only a failed one", "zh_CN", [file("a.bin", "failed")], null],
    ["receiving", "zh_CN", [file("a.bin", "receiving")], "正在接收「a.bin」"],
    ["paused", "zh_CN", [file("a.bin", "paused")], "a.bin 已暂停"],
    ["saving", "zh_CN", [file("a.bin", "saving")], "a.bin 正在保存到本机"],
    ["the first active one wins over a failed newer one", "zh_CN", [file("new.bin", "failed", 2), file("old.bin", "receiving")], "正在接收「old.bin」"],
    ["in English", "en_US", [file("a.bin", "receiving")], "Receiving “a.bin”"],
  ];
  it.each(cases)("tooltip: %s", (_name, language, files, expected) => {
    expect(incomingFileLabel(translator(language), withFiles(files))).toBe(expected);
  });

  it("tells each failure once, a later failure of the same name again", () => {
    const told = new Set<string>();
    const first = withFiles([file("a.bin", "failed", 1, "SYNC_FILE_WRITE_FAILED"), file("b.bin", "receiving", 2)]);
    expect(takeFreshFailures(told, first).map((f) => f.name)).toEqual(["a.bin"]);
    expect(takeFreshFailures(told, first)).toEqual([]);
    expect(takeFreshFailures(told, withFiles([file("a.bin", "failed", 3)])).map((f) => f.sequence)).toEqual([3]);
    expect(takeFreshFailures(told, null)).toEqual([]);
  });

  it("a poll answering the same keeps the object on screen, any change replaces it", () => {
    const last = { state: "stopped", peers: [{ id: "p1", name: "A" }], sentChanges: 0 };
    expect(sameAnswer(last, structuredClone(last))).toBe(last);
    const changed = { ...last, peers: [{ id: "p1", name: "B" }] };
    expect(sameAnswer(last, changed)).toBe(changed);
    const fresh = { ...last };
    expect(sameAnswer(null, fresh)).toBe(fresh);
  });
});

describe("history progress", () => {
  const withHistory = (history?: { synced: number; total: number }) =>
    ({ ...sync("connected", ["me", "b"]), history }) as LanSyncStatus;
  const cases: Array<[string, "zh_CN" | "en_US", { synced: number; total: number } | undefined, string | null]> = [
    ["no history sent", "zh_CN", undefined, null],
    ["an empty history", "zh_CN", { synced: 0, total: 0 }, null],
    ["nothing taken yet", "en_US", { synced: 0, total: 300 }, "0 of 300 records sent to the group"],
    ["on the way", "en_US", { synced: 200, total: 300 }, "200 of 300 records sent to the group"],
    ["on the way, in Chinese", "zh_CN", { synced: 200, total: 300 }, "已发送 200 / 300 条记录到同步组"],
    ["done", "zh_CN", { synced: 100000, total: 100000 }, "已发送 100000 / 100000 条记录到同步组"],
    ["never past the whole", "en_US", { synced: 301, total: 300 }, "300 of 300 records sent to the group"],
    ["one record", "en_US", { synced: 1, total: 1 }, "1 of 1 record sent to the group"],
  ];
  it.each(cases)("%s", (_name, language, history, expected) => {
    expect(historyProgressLabel(translator(language), withHistory(history))).toBe(expected);
  });
});
