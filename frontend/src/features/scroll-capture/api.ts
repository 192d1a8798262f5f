// The state snapshot the scroll-capture windows follow, and the commands the control bar calls
// beyond the root's actions.
import { command, getCurrentWindow, invoke, listen } from "../../ipc";
import { SCROLL_CAPTURE_COMMANDS, SCROLL_CAPTURE_EVENTS } from "./protocol";

export interface ScrollRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ScrollCaptureError {
  kind: string;
  recoverable: boolean;
  canSavePartial: boolean;
  detail?: string | null;
}

export interface ScrollCaptureAlignment {
  kind: "seeking_overlap" | "scroll_down" | "ready";
  referenceFrame: number;
  resumeRequested: boolean;
  overlapPercent?: number | null;
  distancePx?: number | null;
}

export interface ScrollCaptureSnapshot {
  captureId: string;
  revision: number;
  phase: string;
  frameCount?: number;
  capturedHeight?: number | null;
  region?: ScrollRegion | null;
  regionMoving?: boolean;
  regionRevisitHint?: "already_captured" | "move_down" | null;
  alignment?: ScrollCaptureAlignment | null;
  keyboardControls?: boolean;
  error?: ScrollCaptureError | null;
}

export const openInputPermissionSettings = command<void, unknown>("open_scroll_capture_input_permission_settings");
/** Lets the user drag the control bar's own window aside. */
export const dragCaptureWindow = () => getCurrentWindow().startDragging();

/** The commands the control bar's actions send with the capture's id and revision. */
export type ScrollCaptureActionCommand = (typeof SCROLL_CAPTURE_COMMANDS)["pause" | "resume" | "finish" | "cancel" | "moveRegion" | "confirmRegion"];

/** The root's way to the back end; tests replace it. */
export const scrollCaptureBridge = {
  getCurrentWindowLabel: (): string => getCurrentWindow().label,
  getWindowContext: (label: string) => invoke(SCROLL_CAPTURE_COMMANDS.getWindowContext, { windowLabel: label }) as Promise<unknown>,
  getSelectorPreview: (captureId: string) =>
    invoke(SCROLL_CAPTURE_COMMANDS.readSelectorPreview, { captureId }) as Promise<unknown> as Promise<Uint8Array>,
  markSelectorReady: (captureId: string) => invoke(SCROLL_CAPTURE_COMMANDS.selectorReady, { captureId }) as Promise<unknown>,
  markHudReady: (captureId: string) => invoke(SCROLL_CAPTURE_COMMANDS.hudReady, { captureId }) as Promise<unknown>,
  listenState: (handler: (payload: unknown) => void) =>
    listen<unknown>(SCROLL_CAPTURE_EVENTS.stateChanged, (e) => handler(e.payload)),
  invokeAction: (command: ScrollCaptureActionCommand, args: Record<string, unknown>) => invoke(command, args) as Promise<unknown>,
};

