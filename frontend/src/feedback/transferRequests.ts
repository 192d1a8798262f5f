// The window events by which views ask the main window's transfer dialog to send records or
// files to devices of the sync group, and to open the LAN sync drawer.
import type { RecordKindName } from "../records/reference";
export const TRANSFER_RECORDS = "tessmark:transfer-records";
export const TRANSFER_DIRECT_FILES = "tessmark:transfer-direct-files";
export const OPEN_LAN_SYNC = "tessmark:open-lan-sync";

export interface RecordTransferItem {
  kind: RecordKindName;
  id: string;
  group?: { id: string; sourceId: string; name: string; position: number; count: number; createdAtMs: number } | null;
}

export interface DirectTransferRequest {
  localPeerId: string;
  targets: string[];
  paths?: string[];
  files?: File[];
  onComplete?: () => void;
}

/** Duplicates (same kind and id) are left out. */
export function requestRecordTransfer(items: RecordTransferItem[]): void {
  const seen = new Set<string>();
  const unique = items.filter((item) => {
    const key = `${item.kind}:${item.id}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  window.dispatchEvent(new CustomEvent(TRANSFER_RECORDS, { detail: unique }));
}

export function requestDirectTransfer(request: DirectTransferRequest): void {
  window.dispatchEvent(new CustomEvent(TRANSFER_DIRECT_FILES, { detail: request }));
}

export function openLanSync(): void {
  window.dispatchEvent(new CustomEvent(OPEN_LAN_SYNC));
}
