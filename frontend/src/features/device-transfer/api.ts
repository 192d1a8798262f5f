// The commands of LAN transfers by hand: sending paths and records to chosen devices, following
// and controlling a file's transfer, describing files before sending, and the drop area that
// turns a dropped file object into a local copy; and the workspace's live text.
import { command, rawCommand } from "../../ipc";
import type { RecordKindName } from "../../records";

export interface TransferGroup {
  id: string;
  sourceId: string;
  name: string;
  position: number;
  count: number;
  createdAtMs: number;
}

/** What a content view or the workspace hands to the transfer dialog. */
export interface TransferItem {
  kind: RecordKindName | "direct";
  id: string;
  group?: TransferGroup | null;
  /** A file object of the web view (direct items only). */
  file?: File;
}

export interface FileReceipt {
  peerId: string;
  bytes: number;
  complete: boolean;
  error: string | null;
}

export type FilePhase = "" | "preparing" | "sending" | "receiving" | "complete" | "failed" | "cancelled";

export interface FileProgress {
  phase: FilePhase;
  name: string;
  size: number;
  preparedBytes: number;
  uploadedBytes: number;
  uploadRequired: boolean;
  receipts: FileReceipt[];
  paused: boolean;
  error: string | null;
}

export interface FileDescription {
  id: string;
  name: string;
  size: number | null;
  error: string | null;
}

interface Session {
  localPeerId: string;
}

export const transferLanRecord = command<
  Session & { record: { kind: RecordKindName; id: string; group: TransferGroup | null }; targets: string[]; requestId: string },
  null
>("transfer_lan_record");
export const transferLanPath = command<Session & { path: string; targets: string[]; requestId: string }, null>("transfer_lan_path");
export const describeLanPaths = command<{ paths: string[] }, FileDescription[]>("describe_lan_paths");
export const describeLanFiles = command<{ ids: string[] }, FileDescription[]>("describe_lan_files");
export const getFileTransferProgress = command<Session & { requestId: string }, FileProgress | null>("get_lan_file_transfer_progress");
export const setFileTransferPaused = command<Session & { requestId: string; paused: boolean }, null>("set_lan_file_transfer_paused");
export const cancelFileTransfer = command<Session & { requestId: string }, null>("cancel_lan_file_transfer");

export const beginDroppedFile = command<Session & { name: string; size: number }, { id: string }>("begin_lan_dropped_file");
const appendRaw = rawCommand<null>("append_lan_dropped_file");
export const appendDroppedFile = (peer: string, id: string, offset: number, chunk: Uint8Array) =>
  appendRaw(chunk, { headers: { "x-drop-id": id, "x-drop-offset": String(offset), "x-drop-peer": peer } });
export const finishDroppedFile = command<Session & { id: string }, string>("finish_lan_dropped_file");
export const discardDroppedFile = command<Session & { id: string }, null>("discard_lan_dropped_file");

/** The local paths of files picked in the window's chooser, matched by name and size. */
export { resolveDroppedFilePaths as resolveChosenPaths, getDeviceTransferSettings } from "../../desktop/api";

export interface LiveTextDocument {
  version: number;
  sourcePeerId: string;
  sourceName: string;
  text: string;
  receivedAt: number;
  historySaved: boolean;
}
export const getLiveText = command<Session, LiveTextDocument | null>("get_lan_live_text");
export const updateLiveText = command<
  Session & { text: string; targets: string[]; revision: number; manual: boolean; automationVersion: number },
  { recipients: number }
>("update_lan_live_text");

export interface TransferTargets {
  target: { mode: "all" } | { mode: "selected"; deviceIds: string[] };
  revision: number;
}
export const getTransferTargets = command<Session, TransferTargets>("get_device_transfer_targets");
export const setTransferTargets = command<Session & { target: TransferTargets["target"]; revision: number; automationVersion: number }, unknown>(
  "set_device_transfer_targets",
);

/** What an agent put into the editor (`fill_text`, `send_text`), until the window acknowledges it. */
export interface DeviceTransferInput {
  version: number;
  localPeerId: string;
  text: string;
  target: TransferTargets["target"];
  targets: string[];
  submitted: boolean;
  submittedAt: number | null;
  error: string | null;
  liveVersion: number | null;
}
export const getDeviceTransferInput = command<void, DeviceTransferInput | null>("get_device_transfer_input");
export const ackDeviceTransferInput = command<{ version: number }, null>("ack_device_transfer_input");
