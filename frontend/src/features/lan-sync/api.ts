// The LAN drawer's commands: the discovery status every one of them answers, invitations,
// devices and this device's identity and name; the sync session's status, its event,
// starting (hosting) and stopping a group and joining one by its link.
import { command, listen } from "../../ipc";

export interface LanDevice {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  availability: "available" | "busy" | "incompatible";
  sameSession: boolean;
  peerId: string | null;
  previousGroupMember: boolean;
  canRejoin: boolean;
}

export interface LanInvitationView {
  id: string;
  deviceId: string;
  deviceName: string;
  direction: "incoming" | "outgoing";
  phase: string;
  pairingCode: string | null;
  expiresAt: number;
  revision: number;
  scope: Record<string, unknown>;
  members: { id: string; name: string }[];
  error: string | null;
  peerId: string | null;
  /** Outgoing: this device's user checked the code. */
  confirmed: boolean;
}

export interface LanDiscoveryStatus {
  enabled: boolean;
  activationConfigured: boolean;
  hasPreviousGroup: boolean;
  previousGroupId: string | null;
  autoRecoveryActive: boolean;
  autoRepair: boolean;
  repairPaused: boolean;
  repairState: string;
  repairError: string | null;
  state: "ready" | "starting" | "disabled" | "error";
  deviceId: string | null;
  devices: LanDevice[];
  invitations: LanInvitationView[];
  error: string | null;
  autoConnect: boolean;
  autoConnectAvailable: boolean;
  autoConnectError: string | null;
  rememberedDevices: { id: string; name: string }[];
  /** Hosts that refused this device because their user removed the pairing. */
  unpairedBy?: { id: string; name: string }[];
}

/** The sending selection of a new group: nothing marked, all tags and groups. */
export const defaultSelection = {
  includeExisting: false,
  markedOnly: false,
  favorites: false,
  pins: false,
  groups: false,
  allGroups: true,
  wholeGroups: false,
  tagsEnabled: false,
  notes: false,
  allTags: true,
  groupKeys: [] as string[],
  tagNames: [] as string[],
};

/** The scope of a new group: images with OCR text, favorites and annotations; paste off. */
export const defaultScope = {
  selection: defaultSelection,
  images: true,
  ocr: true,
  favorites: true,
  annotations: true,
  paste: false,
  pasteText: true,
  pasteImages: true,
  pasteFavorites: true,
  files: false,
  fileFavorites: true,
};

export const getDiscoveryStatus = command<void, LanDiscoveryStatus>("get_lan_discovery_status");
export const setLanSyncEnabled = command<{ enabled: boolean; onlyIfUnset?: boolean }, LanDiscoveryStatus>("set_lan_sync_enabled");
export const refreshDiscovery = command<void, LanDiscoveryStatus>("refresh_lan_discovery");
export const inviteDevice = command<{ deviceId: string; deviceName: string; scope: unknown }, LanDiscoveryStatus>("invite_lan_device");
export const answerInvitation = command<
  { id: string; accept: boolean; revision: number; pairingCode: string; localSending?: unknown },
  LanDiscoveryStatus
>("answer_lan_invitation");
export const cancelInvitation = command<{ id: string }, LanDiscoveryStatus>("cancel_lan_invitation");
export const dismissDevice = command<{ deviceId: string }, LanDiscoveryStatus>("dismiss_lan_device");
export const forgetDevice = command<{ deviceId: string }, LanDiscoveryStatus>("forget_lan_device");
export const forgetGroup = command<void, LanDiscoveryStatus>("forget_lan_group");
export const rejoinGroup = command<{ deviceId: string | null }, LanDiscoveryStatus>("rejoin_lan_group");
export const setAutoConnect = command<{ enabled: boolean }, LanDiscoveryStatus>("set_lan_auto_connect");
export const setAutoRepair = command<{ enabled: boolean }, LanDiscoveryStatus>("set_lan_auto_repair");
export const resetIdentity = command<void, LanDiscoveryStatus>("reset_lan_device_identity");
export const renameDevice = command<{ deviceName: string }, null>("rename_lan_device");
export { readClipboardText } from "../../desktop/api";

export interface LanPeerInfo {
  id: string;
  name: string;
}

/** The status as the back end writes it (get_lan_sync_status, "lan-sync-status"). */
export interface LanSyncStatus {
  state: "stopped" | "connected" | "hosting" | "disconnected" | "error" | string;
  deviceName: string;
  localPeerId: string | null;
  coordinatorPeerId: string | null;
  intervalSeconds: number;
  peers: LanPeerInfo[];
  lastSyncAt: number | null;
  /** A member whose host has not answered for two intervals and 5 s (absent otherwise). */
  hostLost?: boolean;
  error: string | null;
  /** Changes this device sent and received over every session, kept across restarts. */
  sentChanges: number;
  receivedChanges: number;
  fileWarnings: string[];
  warnings: string[];
  conflicts: number;
  /** The shared scope in wire form (the default scope before any group). */
  scope?: Record<string, unknown>;
  /** The group's link (it holds the group secret): in command answers only, never in events. */
  invitation?: string | null;
  /** The running session's file-session number, when its file service runs. */
  fileSession?: number;
  /** Whether file work is under way (with inspectFileActivity). */
  activeFileTransfers?: boolean;
  /** Files arriving on this device, newest first (absent when there are none). */
  incomingFiles?: LanIncomingFile[];
  /** This device's records from before the group, sent when its rule includes them: how many the group took of how many (absent when there are none). */
  history?: { synced: number; total: number };
}

export interface LanIncomingFile {
  sequence: number;
  peerId: string;
  peerName: string | null;
  name: string;
  size: number;
  bytes: number;
  phase: "receiving" | "saving" | "paused" | "failed" | "received" | string;
  error: string | null;
  /** Where a received file was saved. */
  path?: string;
}

export const getLanSyncStatus = command<{ inspectFileActivity?: boolean; retrySending?: boolean } | void, LanSyncStatus>(
  "get_lan_sync_status",
);
export const joinLanSync = command<{ invitation: string; deviceName: string }, LanSyncStatus>("join_lan_sync");
export const startLanSync = command<{ deviceName: string; intervalSeconds: number; scope: unknown }, LanSyncStatus>(
  "start_lan_sync",
);
/** The plain stop, or the member form naming the session the window saw. */
export const stopLanSync = command<
  { member: { localPeerId: string; fileSession: number; confirmed: boolean } } | void,
  LanSyncStatus
>("stop_lan_sync");
export const setLanSyncInterval = command<{ intervalSeconds: number }, LanSyncStatus>("set_lan_sync_interval");
/** A patch of the shared scope, or a new sending selection alone (allowed while stopped). */
export const setLanSyncScope = command<{ scope: Record<string, unknown> }, LanSyncStatus>("set_lan_sync_scope");
export { writeClipboardText } from "../../desktop/api";

export function onLanSyncStatus(handler: (status: LanSyncStatus) => void) {
  return listen("lan-sync-status", (event) => handler(event.payload as LanSyncStatus));
}

/** An invitation still under way. */
export function isActivePhase(phase: string): boolean {
  return phase === "sending" || phase === "pending" || phase === "accepted" || phase === "connecting";
}
