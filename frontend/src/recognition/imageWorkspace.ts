// What the image workspace shows: the preview image, the recognition result and its progress,
// the rows of images still being saved, and the work that a quit would lose. The capture flow
// and the OCR queue write here; the views read it.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../state/listenerSet";

export interface PreviewImage {
  url: string;
  captureId: string | null;
  itemId: number | null;
  path?: string;
  /** A history record opened in the result tab: its stored image is shown (`url` is empty). */
  recordId?: string;
  assetFilePk?: number;
}

export interface PendingRow {
  key: string;
  thumbUrl: string;
}

export interface WorkspaceState {
  preview: PreviewImage | null;
  resultText: string;
  resultError: string;
  recognising: boolean;
  progress: { index: number; count: number } | null;
  pendingRows: PendingRow[];
  queueDepth: number;
  queuePaused: boolean;
  // Received images still waiting for (or in) automatic recognition.
  receivedOcr: { left: number; running: boolean } | null;
  // A screenshot flow between its event and the saved image.
  captureInProgress: boolean;
  lastRecord: { id: string; result: string; ocrStatus?: string; engine?: string } | null;
  // The result tab is asked to show (auto_switch_to_result).
  resultTabRequest: number;
}

const EMPTY: WorkspaceState = {
  preview: null,
  resultText: "",
  resultError: "",
  recognising: false,
  progress: null,
  pendingRows: [],
  queueDepth: 0,
  queuePaused: false,
  receivedOcr: null,
  captureInProgress: false,
  lastRecord: null,
  resultTabRequest: 0,
};
let state: WorkspaceState = EMPTY;
const listeners = listenerSet();

export function workspace(): WorkspaceState {
  return state;
}

export function updateWorkspace(patch: Partial<WorkspaceState> | ((s: WorkspaceState) => Partial<WorkspaceState>)): void {
  const before = state;
  state = { ...state, ...(typeof patch === "function" ? patch(state) : patch) };
  // A replaced preview's image is let go once no row still shows it.
  const old = before.preview?.url;
  if (old && old !== state.preview?.url && !state.pendingRows.some((r) => r.thumbUrl === old) && typeof URL.revokeObjectURL === "function") {
    URL.revokeObjectURL(old);
  }
  listeners.notify();
}

export function subscribeWorkspace(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

export function useWorkspace(): WorkspaceState {
  return useSyncExternalStore(subscribeWorkspace, workspace);
}

/** Test seam. */
export function resetWorkspaceForTests(): void {
  state = EMPTY;
}
