// The desktop services every feature shares: the clipboard, files and folders, image and text
// bytes of stored records, dropped files as paths, and the main window. A feature's own commands
// stay in its api.ts.
import { command } from "../ipc";

/** Which capture a clipboard call belongs to: a newer capture makes the call answer superseded. */
interface CaptureScope {
  captureId?: string | null;
}

// False when the write was skipped (the clipboard changed since the capture, or a newer one runs).
export const writeClipboardText = command<{ text: string; secret?: boolean; paths?: string[] } & CaptureScope, boolean>("write_clipboard_text");
export const copyImageToClipboard = command<{ path: string; assetFilePk?: number | null } & CaptureScope, boolean>("copy_image_to_clipboard");
/** Which shortcuts the system refused; `feature` is an action id or "output_<mode>". */
export interface ShortcutNotice {
  failures?: Array<{ feature?: string; shortcut?: string; reason?: string }>;
  hasOtherErrors?: boolean;
  hasActiveShortcuts?: boolean;
  /** The desktop binds keys itself (Wayland): its keyboard settings run `launchCommand` with an action. */
  desktopBindsKeys?: boolean;
  launchCommand?: string;
}
export const getShortcutRegistrationNotice = command<void, ShortcutNotice | null>("get_shortcut_registration_notice");
export const readClipboardText = command<void, string>("read_clipboard_text");
/** The device-transfer settings of the automation server (real-time text among them). */
export const getDeviceTransferSettings = command<void, { realtimeTextEnabled: boolean } & Record<string, unknown>>("get_device_transfer_settings");
// The revision changes whenever the clipboard's owner does.
export const readClipboardFiles = command<void, { revision: unknown; paths: string[] }>("read_clipboard_files");
export const readClipboardImageBytes = command<(CaptureScope & { expectedSequence?: number; baselineSequence?: number }) | void, Uint8Array>("read_clipboard_image_binary");
export const getClipboardSequenceNumber = command<CaptureScope, number | null>("get_clipboard_sequence_number");
// "changed", "cancelled" or "timeout".
export const waitForClipboardChange = command<
  { timeoutMs: number; baselineFingerprint: string | null; baselineReliable: boolean } & CaptureScope,
  string
>("wait_for_clipboard_change");

export const checkPathExists = command<{ path: string }, boolean>("check_path_exists");
export const openFolder = command<{ path: string }, null>("open_folder");
export const getConfigDir = command<void, string>("get_config_dir");
/** Whether a tray host shows the application's icon now. */
export const isTrayShown = command<void, boolean>("is_tray_shown");
export const readTextSnippet = command<{ path: string }, string>("read_text_snippet");

export const readImageAssetBytes = command<{ assetFilePk: number }, Uint8Array>("read_image_asset_binary");
export const readImageFileBytes = command<{ path: string }, Uint8Array>("read_image_file_binary");
export const readImageThumbnailBytes = command<{ path: string | null; assetFilePk: number | null }, Uint8Array>("read_image_thumbnail_binary");

export const showMainWindow = command<void, null>("show_main_window");

/** The dropped files' paths, in their order, matched by name and size against the file URIs. */
export const resolveDroppedFilePaths = command<{ files: Array<{ name: string; size: number }>; uris?: string[] }, string[]>(
  "resolve_dropped_file_paths",
);

/** Dropped files as paths: the back end matches names and sizes against the dropped file URIs. */
export async function resolveDroppedPaths(files: Array<{ name: string; size: number }>, uriList: string): Promise<string[]> {
  const uris = uriList.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith("#"));
  const allFileUris = uris.length > 0 && uris.every((u) => u.toLowerCase().startsWith("file://"));
  const answer = await resolveDroppedFilePaths({ files, ...(allFileUris ? { uris } : {}) });
  if (!Array.isArray(answer) || answer.length !== files.length) throw new Error("path_drop_unavailable");
  return answer;
}
