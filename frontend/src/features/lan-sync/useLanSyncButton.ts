// What the title bar's sync button shows for the whole life of the main window: the
// connection state (its dot), the invitations waiting for this user (its badge and
// tooltip), a short pulse when changes travel, a system notification for a new
// invitation while the window does not have the focus, and a notice when the group's
// scope grows while connected.
import { useEffect, useRef, useState } from "react";
import { sendSystemNotification, toast } from "../../feedback/toast";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import {
  getDiscoveryStatus,
  getLanSyncStatus,
  isActivePhase,
  type LanDiscoveryStatus,
  type LanIncomingFile,
  type LanInvitationView,
  type LanSyncStatus,
} from "./api";
import { syncErrorText } from "./syncErrors";
import { openLanSync, useLanActions, type LanActions } from "./lanActions";
import { addedContent, sendingMode } from "./scope";
import { DEVICE_SEEN, noteTipAction } from "../../workspace-preferences/onboardingPreferences";

export type LanButtonState =
  | "loading"
  | "unavailable"
  | "stopping"
  | "recovering"
  | "disabled"
  | "disconnected"
  | "error"
  | "connected"
  | "connecting"
  | "waiting"
  | "stopped";

export interface LanSyncButton {
  state: LanButtonState;
  /** Incoming invitations waiting for this user's answer. */
  pending: number;
  tooltip: string;
  pulse: boolean;
}

const PULSE_MS = 900;
const EXPANDED_NOTICE_MS = 8000;
const NO_ACTIONS: LanActions = { running: [], failed: false };

/** Incoming invitations this user can still answer. */
export function pendingIncoming(discovery: LanDiscoveryStatus | null, now: number) {
  return (discovery?.invitations ?? []).filter((i) => i.direction === "incoming" && i.phase === "pending" && i.expiresAt > now);
}

/**
 * A member whose exchanges stopped getting through: no round has answered for two intervals
 * and a margin (the back end says so in `hostLost` too). The session holds on (it may come
 * back) well past that, but the user is told at once that the host is not answering.
 */
export function hostSilent(sync: LanSyncStatus | null, now: number): boolean {
  if (!sync || sync.state !== "connected") return false;
  if (sync.hostLost) return true;
  if (!sync.lastSyncAt) return false;
  const interval = Math.max(1, sync.intervalSeconds || 5);
  return now - sync.lastSyncAt > (2 * interval + 5) * 1000;
}

/** `hostSilent` on a clock of its own, so that it turns without a new status. */
export function useHostSilent(sync: LanSyncStatus | null): boolean {
  const [now, setNow] = useState(() => Date.now());
  const member = sync?.state === "connected";
  useEffect(() => {
    if (!member) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [member]);
  return hostSilent(sync, now);
}

/** Group recovery is bringing the previous group back and this device has no other device with it yet. */
export function groupReforming(discovery: LanDiscoveryStatus | null, sync: LanSyncStatus | null): boolean {
  if (!discovery?.autoRecoveryActive || discovery.repairPaused) return false;
  if (discovery.repairState !== "recovering" && discovery.repairState !== "waiting") return false;
  if (!sync) return true;
  const live = sync.state === "hosting" || sync.state === "connected";
  return !(live && sync.peers.some((p) => p.id !== sync.localPeerId));
}

/** The connection state, first match wins. */
export function lanButtonState(
  discovery: LanDiscoveryStatus | null,
  sync: LanSyncStatus | null,
  syncReadFailed: boolean,
  actions: LanActions = NO_ACTIONS,
  now = Date.now(),
): LanButtonState {
  const running = (name: string) => actions.running.some((a) => a === name || a.startsWith(`${name}:`));
  if (running("network-disable")) return "stopping";
  if (running("network-enable")) return "connecting";
  if (discovery && !discovery.enabled) return "disabled";
  if (running("start") || running("join") || running("rejoin")) return "connecting";
  if (running("stop") || running("forget-group")) return "stopping";
  if (syncReadFailed) return "unavailable";
  if (!sync) return "loading";
  const live = sync.state === "hosting" || sync.state === "connected";
  const others = sync.peers.filter((p) => p.id !== sync.localPeerId).length;
  if (groupReforming(discovery, sync)) return "recovering";
  if (sync.state === "disconnected") return "disconnected";
  if (hostSilent(sync, now)) return "recovering";
  if (sync.state === "error" || sync.error || (actions.failed && !live)) return "error";
  if (live && others > 0) return "connected";
  const invitations = discovery?.invitations ?? [];
  if (running("invite") || invitations.some((i) => i.phase === "sending" || i.phase === "accepted" || i.phase === "connecting"))
    return "connecting";
  if (live || invitations.some((i) => isActivePhase(i.phase))) return "waiting";
  return "stopped";
}

/** What a newer status of the same session shares beyond the older one; nothing across
 *  sessions (another peer id, invitation or file session) or while no other device is there. */
export function scopeExpansion(t: Translator, before: LanSyncStatus | null, after: LanSyncStatus): string[] {
  if (!before || !before.scope || !after.scope) return [];
  const connected = (s: LanSyncStatus) =>
    (s.state === "hosting" || s.state === "connected") && s.peers.some((p) => p.id !== s.localPeerId);
  if (!connected(before) || !connected(after)) return [];
  if (before.localPeerId !== after.localPeerId || (before.invitation ?? null) !== (after.invitation ?? null)) return [];
  if ((before.fileSession ?? null) !== (after.fileSession ?? null)) return [];
  return addedContent(t, before.scope, after.scope);
}

/** Invitations not yet told about (by id and revision); they are marked told. */
export function takeFreshInvitations(told: Set<string>, pending: LanInvitationView[]): LanInvitationView[] {
  const fresh = pending.filter((i) => !told.has(`${i.id}:${i.revision}`));
  for (const i of fresh) told.add(`${i.id}:${i.revision}`);
  return fresh;
}

/** The first file still on its way here, as the tooltip names it; null when none is. */
export function incomingFileLabel(t: Translator, sync: LanSyncStatus | null): string | null {
  const active = (sync?.incomingFiles ?? []).find((f) => f.phase === "receiving" || f.phase === "saving" || f.phase === "paused");
  if (!active) return null;
  if (active.phase === "receiving") return t("lan_sync_incoming_file_receiving", active.name);
  return `${active.name} ${t(active.phase === "paused" ? "lan_sync_incoming_file_paused" : "lan_sync_incoming_file_saving")}`;
}

/** How many of this device's earlier records the group's host took ("n of m records sent to the group"): the wire tells a member nothing of what the other stores applied. Null when it sends none. */
export function historyProgressLabel(t: Translator, sync: LanSyncStatus | null): string | null {
  const history = sync?.history;
  if (!history || history.total <= 0) return null;
  return t("lan_sync_history_progress", Math.min(history.synced, history.total), history.total);
}

/** Failed incoming files not yet told about (by sender, sequence and name); they are marked told. */
export function takeFreshFailures(told: Set<string>, sync: LanSyncStatus | null): LanIncomingFile[] {
  const fresh = (sync?.incomingFiles ?? []).filter((f) => f.phase === "failed" && !told.has(`${f.peerId}:${f.sequence}:${f.name}`));
  for (const f of fresh) told.add(`${f.peerId}:${f.sequence}:${f.name}`);
  return fresh;
}

export function lanButtonLabel(t: Translator, state: LanButtonState, sync: LanSyncStatus | null, pending: number): string {
  if (state === "connected" && sync) {
    const others = sync.peers.filter((p) => p.id !== sync.localPeerId).length;
    return t("lan_sync_connected_count", others);
  }
  if (state === "waiting" && pending > 0) return t("lan_sync_state_invited");
  if (state === "waiting" && sync?.state !== "hosting" && sync?.state !== "connected") return t("lan_sync_state_confirmation");
  return t(`lan_sync_state_${state}` as MessageKey);
}

/** The last answer when the new one says the same, so that a poll changes nothing on screen. */
export function sameAnswer<T>(last: T | null, next: T): T {
  return last !== null && JSON.stringify(last) === JSON.stringify(next) ? last : next;
}

const DEVICE_SEEN_REPEAT_MS = 5000;

export function useLanSyncButton(t: Translator): LanSyncButton {
  const [discovery, setDiscovery] = useState<LanDiscoveryStatus | null>(null);
  const [sync, setSync] = useState<LanSyncStatus | null>(null);
  const [syncFailed, setSyncFailed] = useState(false);
  const [pulse, setPulse] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const notified = useRef(new Set<string>());
  const failuresTold = useRef(new Set<string>());
  const counted = useRef<number | null>(null);
  const lastSync = useRef<LanSyncStatus | null>(null);
  const actions = useLanActions();

  useEffect(() => {
    let gone = false;
    // The title bar draws again only when an answer differs from the last one; the clock only
    // matters while invitations may expire.
    const read = () => {
      getDiscoveryStatus().then(
        (next) => {
          if (gone) return;
          setDiscovery((last) => sameAnswer(last, next));
          if ((next?.invitations?.length ?? 0) > 0) setNow(Date.now());
        },
        () => undefined,
      );
      getLanSyncStatus().then(
        (next) => {
          if (gone) return;
          setSync((last) => sameAnswer(last, next));
          setSyncFailed(false);
          // A member's clock matters too: a host that stopped answering shows as such.
          if (next?.state === "connected") setNow(Date.now());
        },
        () => !gone && setSyncFailed(true),
      );
    };
    read();
    const timer = window.setInterval(read, 1000);
    return () => {
      gone = true;
      window.clearInterval(timer);
    };
  }, []);

  // An available device on the network while this one is in no group and knows no device: the
  // guide is told now and every few seconds after, as its devices tip waits for the window to
  // have had the focus a while.
  const deviceSeen =
    !!discovery && !(sync && (sync.state === "hosting" || sync.state === "connected")) && discovery.rememberedDevices.length === 0 &&
    discovery.devices.some((d) => d.online && d.availability === "available" && !d.sameSession);
  useEffect(() => {
    if (!deviceSeen) return;
    noteTipAction(DEVICE_SEEN);
    const timer = window.setInterval(() => noteTipAction(DEVICE_SEEN), DEVICE_SEEN_REPEAT_MS);
    return () => window.clearInterval(timer);
  }, [deviceSeen]);

  // A pulse whenever the sent or received counters grow.
  useEffect(() => {
    if (!sync) return;
    const total = sync.sentChanges + sync.receivedChanges;
    const before = counted.current;
    counted.current = total;
    if (before === null || total <= before) return;
    setPulse(true);
    const timer = window.setTimeout(() => setPulse(false), PULSE_MS);
    return () => window.clearTimeout(timer);
  }, [sync]);

  // A scope that grows while connected: told for 8 s, with the way to this device's sending.
  useEffect(() => {
    if (!sync) return;
    const added = scopeExpansion(t, lastSync.current, sync);
    lastSync.current = sync;
    if (added.length === 0) return;
    const mode = sendingMode((sync.scope as { selection?: Parameters<typeof sendingMode>[0] } | undefined)?.selection);
    toast({
      kind: "info",
      key: "lan-sync-scope-expanded",
      text: t(`lan_sync_expanded_${mode}` as MessageKey, added.join(t("list_separator"))),
      durationMs: EXPANDED_NOTICE_MS,
      action: { label: t("lan_sync_view_sending"), run: () => openLanSync("sending") },
    });
  }, [sync, t]);

  // Each incoming file that failed is told once.
  useEffect(() => {
    for (const f of takeFreshFailures(failuresTold.current, sync))
      toast({
        kind: "error",
        key: `lan-incoming-failed-${f.peerId}-${f.sequence}`,
        text: t("lan_sync_incoming_file_failed", f.name, f.peerName || f.peerId, syncErrorText(t, f.error ?? "")),
      });
  }, [sync, t]);

  const pending = pendingIncoming(discovery, now);
  // New invitations (by id and revision) raise one notification while the window is elsewhere.
  useEffect(() => {
    const fresh = takeFreshInvitations(notified.current, pending);
    if (fresh.length === 0 || document.hasFocus()) return;
    const names = fresh.map((i) => i.deviceName).join(t("list_separator"));
    void sendSystemNotification(t("lan_sync_incoming_notification"), t("lan_sync_incoming_notification_body", names)).catch(
      () => undefined,
    );
  });

  const state = lanButtonState(discovery, sync, syncFailed, actions, now);
  const arriving = incomingFileLabel(t, sync);
  const tooltip = [
    t("lan_sync_title"),
    pending.length > 0 ? t("lan_sync_incoming_count", pending.length) : lanButtonLabel(t, state, sync, pending.length),
    ...(arriving ? [arriving] : []),
  ].join(" · ");
  return { state, pending: pending.length, tooltip, pulse };
}
