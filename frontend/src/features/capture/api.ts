// The capture flow's commands: the screenshot and scroll-capture requests, the frozen capture's
// main-window part, and the capture diagnostics journal of this renderer.
import { command } from "../../ipc";

/** Names this page's renderer to the journal, so its captures' leases can be renewed. */
interface Renderer {
  rendererInstanceId: string;
}

export const requestScreenshotCapture = command<{ keepMainWindow?: boolean } | void, null>("request_screenshot_capture");
export const awaitFrozenCaptureReady = command<{ captureId: string }, boolean>("await_frozen_capture_ready");
// A status byte (0 none, 1 image, 2 image but superseded, 3 superseded), then the PNG.
export const captureFrozenScreenshot = command<{ captureId: string; backgroundMain?: boolean | null } & Renderer, Uint8Array>(
  "capture_frozen_screenshot",
);

export type FrozenCaptureResponse =
  | { kind: "none"; superseded: boolean }
  | { kind: "image"; image: Blob; superseded: boolean };

/** Reads the status-prefixed answer of `capture_frozen_screenshot`. */
export function parseFrozenCaptureResponse(bytes: Uint8Array): FrozenCaptureResponse {
  if (bytes.length === 1 && (bytes[0] === 0 || bytes[0] === 3)) return { kind: "none", superseded: bytes[0] === 3 };
  if (bytes.length > 1 && (bytes[0] === 1 || bytes[0] === 2)) {
    return { kind: "image", image: new Blob([bytes.slice(1)], { type: "image/png" }), superseded: bytes[0] === 2 };
  }
  throw new Error("Invalid frozen capture response");
}

export const cancelScreenshotWait = command<{ captureId: string }, null>("cancel_screenshot_wait");
export const triggerScreenshot = command<{ captureId: string } & Renderer, null>("trigger_screenshot");
export const setCaptureBackgroundVisibility = command<{ visible: boolean }, null>("set_capture_background_visibility");
export const cancelScrollCaptureForReplacement = command("cancel_active_scroll_capture_for_replacement");
export const startScrollCapture = command<{
  options: { autoScroll: boolean; autoScrollSpeed: unknown; diagnosticCaptureId: string; rendererInstanceId: string };
}>("start_scroll_capture");

// The journal: `written` is false when diagnostics are off or the event was dropped.
export const logCaptureEvent = command<{ event: Record<string, unknown> } & Renderer, { written?: boolean } | null>("log_capture_event");
export const completeCaptureSession = command<{ captureId: string } & Renderer>("complete_capture_session");
export const registerCaptureRenderer = command<{ captureIds: string[] } & Renderer>("register_capture_diagnostics_renderer");
// `rendererRegistered` is false when the back end forgot this renderer (it registers again).
export const renewCaptureLeases = command<{ captureIds: string[] } & Renderer, { rendererRegistered?: boolean } | null>(
  "renew_capture_diagnostics_leases",
);
export { isTrayShown } from "../../desktop/api";
