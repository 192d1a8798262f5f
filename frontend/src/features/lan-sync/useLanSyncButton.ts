// What the title bar's sync button shows for the whole life of the main window: the
// connection state (its dot), the invitations waiting for this user (its badge and
// tooltip), a short pulse when changes travel, and a system notification for a new
// invitation while the window does not have the focus.
import { useEffect, useRef, useState } from "react";
import { sendSystemNotification } from "../../feedback/toast";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import {
  getDiscoveryStatus,
  getLanSyncStatus,
  isActivePhase,
  type LanDiscoveryStatus,
  type LanInvitationView,
  type LanSyncStatus,
} from "./api";

export type LanButtonState =
  | "loading"
  | "unavailable"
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

/** Incoming invitations this user can still answer. */
export function pendingIncoming(discovery: LanDiscoveryStatus | null, now: number) {
  return (discovery?.invitations ?? []).filter((i) => i.direction === "incoming" && i.phase === "pending" && i.expiresAt > now);
}

/** The connection state, first match wins. */
export function lanButtonState(
  discovery: LanDiscoveryStatus | null,
  sync: LanSyncStatus | null,
  syncReadFailed: boolean,
): LanButtonState {
  if (discovery && !discovery.enabled) return "disabled";
  if (syncReadFailed) return "unavailable";
  if (!sync) return "loading";
  if (sync.state === "disconnected") return "disconnected";
  if (sync.state === "error" || sync.error) return "error";
  const live = sync.state === "hosting" || sync.state === "connected";
  const others = sync.peers.filter((p) => p.id !== sync.localPeerId).length;
  if (live && others > 0) return "connected";
  const invitations = discovery?.invitations ?? [];
  if (invitations.some((i) => i.phase === "sending" || i.phase === "accepted" || i.phase === "connecting")) return "connecting";
  if (live || invitations.some((i) => isActivePhase(i.phase))) return "waiting";
  return "stopped";
}

/** Invitations not yet told about (by id and revision); they are marked told. */
export function takeFreshInvitations(told: Set<string>, pending: LanInvitationView[]): LanInvitationView[] {
  const fresh = pending.filter((i) => !told.has(`${i.id}:${i.revision}`));
  for (const i of fresh) told.add(`${i.id}:${i.revision}`);
  return fresh;
}

export function lanButtonLabel(t: Translator, state: LanButtonState, sync: LanSyncStatus | null, pending: number): string {
  if (state === "connected" && sync) return t("lan_sync_connected_count", sync.peers.filter((p) => p.id !== sync.localPeerId).length);
  if (state === "waiting" && pending > 0) return t("lan_sync_state_invited");
  if (state === "waiting" && sync?.state !== "hosting" && sync?.state !== "connected") return t("lan_sync_state_confirmation");
  return t(`lan_sync_state_${state}` as MessageKey);
}

export function useLanSyncButton(t: Translator): LanSyncButton {
  const [discovery, setDiscovery] = useState<LanDiscoveryStatus | null>(null);
  const [sync, setSync] = useState<LanSyncStatus | null>(null);
  const [syncFailed, setSyncFailed] = useState(false);
  const [pulse, setPulse] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const notified = useRef(new Set<string>());
  const counted = useRef<number | null>(null);

  useEffect(() => {
    let gone = false;
    const read = () => {
      setNow(Date.now());
      getDiscoveryStatus().then((next) => !gone && setDiscovery(next), () => undefined);
      getLanSyncStatus().then(
        (next) => {
          if (gone) return;
          setSync(next);
          setSyncFailed(false);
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

  const state = lanButtonState(discovery, sync, syncFailed);
  const tooltip = [
    t("lan_sync_title"),
    pending.length > 0 ? t("lan_sync_incoming_count", pending.length) : lanButtonLabel(t, state, sync, pending.length),
  ].join(" · ");
  return { state, pending: pending.length, tooltip, pulse };
}
