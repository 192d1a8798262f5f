// @vitest-environment jsdom
// The session panel while group recovery re-forms a group whose host was lost: it says the
// group is coming back by itself (the code only in the details line), tags it as the title bar
// does and offers no new group; once recovery gives up the ended session reads as before.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { LanDiscoveryStatus, LanSyncStatus } from "../../src/features/lan-sync/api";
import { SessionPanel, sessionView } from "../../src/features/lan-sync/SessionPanel";
import { groupReforming, lanButtonLabel, lanButtonState } from "../../src/features/lan-sync/useLanSyncButton";
import type { SyncStatusHandle } from "../../src/features/lan-sync/useSyncStatus";
import { translator } from "../../src/i18n/catalogue";

const recovery = (repairState: string, more: Partial<LanDiscoveryStatus> = {}) =>
  ({ enabled: true, invitations: [], autoRecoveryActive: true, repairPaused: false, repairState, repairError: null, ...more }) as unknown as LanDiscoveryStatus;

const session = (state: string, peers: string[], error: string | null = null): LanSyncStatus => ({
  state: state as LanSyncStatus["state"],
  deviceName: "Bee",
  localPeerId: "me",
  coordinatorPeerId: peers[0] ?? null,
  intervalSeconds: 3,
  peers: peers.map((id) => ({ id, name: id === "me" ? "Bee" : "Ada" })),
  lastSyncAt: null,
  error,
  sentChanges: 0,
  receivedChanges: 0,
  fileWarnings: [],
  warnings: [],
  conflicts: 0,
});

const LOST = "SYNC_PEER_UNREACHABLE: 拒绝连接";
const ended = session("disconnected", [], LOST);

const panel = (sync: LanSyncStatus, reforming: boolean) => {
  const handle = { status: sync, readFailed: false, take: () => {}, fail: (() => {}) as unknown } as SyncStatusHandle;
  const html = renderToStaticMarkup(createElement(SessionPanel, { t: translator("zh_CN"), scope: {}, sync: handle, reforming }));
  const page = new DOMParser().parseFromString(html, "text/html");
  const alert = page.querySelector(".lan-session-error");
  const details = alert?.querySelector(".lan-error-details")?.textContent ?? "";
  return {
    tag: page.querySelector(".lan-session-state")?.textContent,
    alert: alert?.textContent?.replace(details, "") ?? null,
    details,
    create: page.querySelector(".lan-session-start") !== null,
    modes: page.querySelector(".lan-session-mode") !== null,
  };
};

describe("the session panel while recovery re-forms the group", () => {
  const cases: { name: string; discovery: LanDiscoveryStatus; sync: LanSyncStatus; reforming: boolean; tag: string; alert: string | null; create: boolean }[] = [
    { name: "re-forming after the host was lost", discovery: recovery("recovering"), sync: ended, reforming: true, tag: "正在恢复连接", alert: "同步组的主机没有响应", create: false },
    { name: "re-forming with an attempt's error", discovery: recovery("recovering", { repairError: "SYNC_RECOVERY_UNREACHABLE" }), sync: ended, reforming: true, tag: "正在恢复连接", alert: "同步组的主机没有响应", create: false },
    { name: "waiting for the group's devices", discovery: recovery("waiting"), sync: ended, reforming: true, tag: "正在恢复连接", alert: "同步组的主机没有响应", create: false },
    { name: "re-forming after the host removed the pairing", discovery: recovery("recovering"), sync: session("disconnected", [], "SYNC_AUTO_CONNECT_UNTRUSTED"), reforming: true, tag: "正在恢复连接", alert: "已解除配对", create: false },
    { name: "given up (idle)", discovery: recovery("idle", { repairError: "SYNC_RECOVERY_UNREACHABLE" }), sync: ended, reforming: false, tag: "已断开", alert: "网络连接失败", create: true },
    { name: "given up (user left the group)", discovery: recovery("recovering", { repairPaused: true }), sync: ended, reforming: false, tag: "已断开", alert: "网络连接失败", create: true },
    { name: "given up (auto repair off)", discovery: recovery("recovering", { autoRecoveryActive: false }), sync: ended, reforming: false, tag: "已断开", alert: "网络连接失败", create: true },
    { name: "plain stop", discovery: recovery("idle"), sync: session("stopped", []), reforming: false, tag: "未同步", alert: null, create: true },
    { name: "connected again", discovery: recovery("recovering"), sync: session("connected", ["host", "me"]), reforming: false, tag: "已连接", alert: null, create: false },
  ];

  it.each(cases)("$name", ({ discovery, sync, reforming, tag, alert, create }) => {
    expect(groupReforming(discovery, sync)).toBe(reforming);
    const shown = panel(sync, reforming);
    // The tag reads as the title bar's button does.
    const state = lanButtonState(discovery, sync, false, undefined, 0);
    if (reforming) expect(lanButtonLabel(translator("zh_CN"), state, sync, 0)).toBe(shown.tag);
    expect(shown.tag).toBe(tag);
    if (alert === null) expect(shown.alert).toBeNull();
    else expect(shown.alert).toContain(alert);
    expect(shown.create).toBe(create);
    expect(shown.modes).toBe(create);
    if (sync.error) {
      // The code stays in the details line only.
      expect(shown.alert).not.toContain("SYNC_");
      expect(shown.details).toContain(sync.error);
    }
  });

  it("hosting the re-formed group alone keeps the host's controls and says it is recovering", () => {
    const alone = session("hosting", ["me"]);
    expect(groupReforming(recovery("waiting"), alone)).toBe(true);
    expect(sessionView(alone, true, false)).toMatchObject({ tag: "lan_sync_state_recovering", alert: null, offerNew: false });
    expect(panel(alone, true)).toMatchObject({ tag: "正在恢复连接", create: false });
    // Once another device is in, the room is connected whatever recovery still says.
    expect(groupReforming(recovery("waiting"), session("hosting", ["me", "gamma"]))).toBe(false);
  });

  it("says it in English too", () => {
    expect(translator("en_US")("lan_sync_session_reforming")).toMatch(/not answering.*reconnecting by itself.*wait.*network/);
  });
});
