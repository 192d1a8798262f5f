// The selector page's frozen-capture rules: displays, regions, previews and error texts (the main
// window's capture flow reads the capture's own answer, capture/api.ts).
import { ErrorCodes, hasErrorCode } from "../../ipc";

export interface FrozenCaptureDisplay {
  id: string;
  originX: number;
  originY: number;
  width: number;
  height: number;
  scaleFactor: number;
  name: string;
  primary: boolean;
}

export interface FrozenCaptureContext {
  captureId: string;
  display: FrozenCaptureDisplay;
  language: string;
  nativePreview: boolean;
  /** False when the screen was not frozen (a plain region capture); absent counts as frozen. */
  frozen?: boolean;
}

/** A region in the display's physical pixels. */
export interface FrozenRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function frozenPreviewBlob(bytes: Uint8Array): Blob | null {
  if (bytes.length === 0) return null;
  return new Blob([new Uint8Array(bytes)], { type: "image/png" });
}

export function frozenCaptureErrorKey(error: unknown): string {
  const text = String(error instanceof Error ? error.message : error);
  if (hasErrorCode(text, ErrorCodes.SCREEN_CAPTURE_PERMISSION_DENIED)) return "msg_screenshot_permission_denied";
  if (hasErrorCode(text, ErrorCodes.FROZEN_CAPTURE_EXPIRED)) return "frozen_capture_expired";
  if (hasErrorCode(text, ErrorCodes.FROZEN_CAPTURE_DISPLAY_CHANGED)) return "frozen_capture_display_changed";
  return "frozen_capture_failed";
}

/**
 * A rectangle drawn in window coordinates, in the display's physical pixels at ratio `s`:
 * the start rounded down, the end up, kept inside the display and at least 1 x 1.
 */
export function toPhysicalRegion(
  rect: { x: number; y: number; width: number; height: number },
  s: number,
  display: { width: number; height: number },
): FrozenRegion {
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
  const left = clamp(Math.floor(rect.x * s), 0, display.width - 1);
  const top = clamp(Math.floor(rect.y * s), 0, display.height - 1);
  const right = clamp(Math.ceil((rect.x + rect.width) * s), left + 1, display.width);
  const bottom = clamp(Math.ceil((rect.y + rect.height) * s), top + 1, display.height);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** An error's message for the user: white space collapsed, at most 160 characters. */
export function shortErrorText(error: unknown): string {
  const text = String(error instanceof Error ? error.message : error).replace(/\s+/g, " ").trim();
  return text.length > 160 ? `${text.slice(0, 157)}…` : text;
}
