// What the left pane previews for the history lists: the hovered or focused record, or one the
// user pinned by clicking (then with a strip of its neighbours). Hover previews close 280 ms
// after the pointer leaves, so moving between rows does not flicker.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../state/listenerSet";
import type { RecordKind } from "../records";

export type PreviewKind = RecordKind;

export interface PreviewTarget {
  kind: PreviewKind;
  id: string;
  record: Record<string, unknown> & { id: string };
}

export interface PreviewState {
  target: PreviewTarget | null;
  pinned: boolean;
  /** Neighbouring records of a pinned preview, in list order. */
  strip: PreviewTarget[];
}

export const HOVER_CLOSE_MS = 280;
/** A hovered row is peeked at after this pause, so passing over rows shows nothing. */
export const PEEK_DELAY_MS = 200;

let state: PreviewState = { target: null, pinned: false, strip: [] };
let closeTimer: ReturnType<typeof setTimeout> | null = null;
let peekTimer: ReturnType<typeof setTimeout> | null = null;
let heldByFocus = false;
const listeners = listenerSet();

function set(next: PreviewState): void {
  if (next.target?.id !== state.target?.id || next.target?.kind !== state.target?.kind || next.pinned) heldByFocus = false;
  state = next;
  listeners.notify();
}

function cancelClose(): void {
  if (closeTimer) clearTimeout(closeTimer);
  closeTimer = null;
}

export function previewState(): PreviewState {
  return state;
}

export function usePreview(): PreviewState {
  return useSyncExternalStore(
    (l) => {
      return listeners.subscribe(l);
    },
    () => state,
  );
}

/** Hover or focus: shows the record unless a pinned preview holds the pane. */
export function hoverPreview(target: PreviewTarget): void {
  cancelClose();
  if (state.pinned) return;
  if (state.target?.id === target.id && state.target.kind === target.kind && state.target.record === target.record) return;
  set({ target, pinned: false, strip: [] });
}

/**
 * Hover with a pause: shows the record (with its neighbours) after `delayMs` unless the pointer
 * leaves first; a pinned preview keeps the pane.
 */
export function peekPreview(target: PreviewTarget, strip: PreviewTarget[] = [], delayMs = PEEK_DELAY_MS): void {
  cancelPeek();
  cancelClose();
  if (state.pinned) return;
  const show = () => {
    peekTimer = null;
    if (state.pinned) return;
    if (state.target?.id === target.id && state.target.kind === target.kind && state.target.record === target.record) return;
    set({ target, pinned: false, strip });
  };
  if (delayMs <= 0) show();
  else peekTimer = setTimeout(show, delayMs);
}

/** A peek still waiting for its pause does not happen. */
export function cancelPeek(): void {
  if (peekTimer) clearTimeout(peekTimer);
  peekTimer = null;
}

/** The pointer left the row: the hover preview closes a moment later. */
export function leavePreview(): void {
  cancelPeek();
  if (state.pinned || !state.target) return;
  cancelClose();
  closeTimer = setTimeout(() => {
    closeTimer = null;
    if (!state.pinned) set({ target: null, pinned: false, strip: [] });
  }, HOVER_CLOSE_MS);
}

/**
 * The focus left a row for `next`: a preview the keyboard opened stays while the focus moves
 * on within the two panes (Shift+Tab walks from the list towards the preview beside it) and
 * closes once it goes elsewhere.
 */
export function leavePreviewForFocus(next: EventTarget | null): void {
  if (next instanceof Element && next.closest(".pane[data-pane]")) {
    cancelPeek();
    cancelClose();
    heldByFocus = state.target !== null && !state.pinned;
    return;
  }
  leavePreview();
}

/** The focus arrived at `next`: a preview held for the keyboard closes once it is outside the panes. */
export function focusMovedTo(next: EventTarget | null): void {
  if (!heldByFocus || !state.target || state.pinned) return;
  if (next instanceof Element && next.closest(".pane[data-pane]")) return;
  heldByFocus = false;
  closePreview();
}

/** The pointer entered the preview itself: keep it open. */
export function keepPreview(): void {
  cancelClose();
}

export function pinPreview(target: PreviewTarget, strip: PreviewTarget[]): void {
  cancelPeek();
  cancelClose();
  set({ target, pinned: true, strip });
}

export function closePreview(): void {
  cancelPeek();
  cancelClose();
  if (state.target) set({ target: null, pinned: false, strip: [] });
}

/** A record changed elsewhere: the shown copy follows (or closes when it was removed). */
export function updatePreviewRecord(kind: PreviewKind, id: string, record: (Record<string, unknown> & { id: string }) | null): void {
  if (!state.target || state.target.kind !== kind || state.target.id !== id) return;
  if (!record) return closePreview();
  set({ ...state, target: { ...state.target, record }, strip: state.strip.map((s) => (s.id === id && s.kind === kind ? { ...s, record } : s)) });
}

/**
 * A record that left the list it was previewed from (archived): it leaves the strip, and when it
 * was the one shown, the preview moves to its next neighbour or closes.
 */
export function dropPreviewRecord(kind: PreviewKind, id: string): void {
  const gone = (s: PreviewTarget) => s.kind === kind && s.id === id;
  const strip = state.strip.filter((s) => !gone(s));
  if (!state.target || !gone(state.target)) {
    if (strip.length !== state.strip.length) set({ ...state, strip });
    return;
  }
  const at = state.strip.findIndex(gone);
  const next = at >= 0 ? strip[Math.min(at, strip.length - 1)] : undefined;
  if (!state.pinned || !next) return closePreview();
  set({ ...state, target: next, strip });
}

/** Test seam. */
export function resetPreviewForTests(): void {
  heldByFocus = false;
  cancelPeek();
  cancelClose();
  state = { target: null, pinned: false, strip: [] };
}
