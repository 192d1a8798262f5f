import { describe, expect, it } from "vitest";
import { parseFrozenCaptureResponse } from "../../src/features/capture/api";
import {
  frozenCaptureErrorKey,
  frozenPreviewBlob,
  shortErrorText,
  toPhysicalRegion,
} from "../../src/features/frozen-capture/frozenCapture";

describe("frozen capture answers", () => {
  it("reads the status byte of the capture answer", () => {
    expect(parseFrozenCaptureResponse(new Uint8Array([0]))).toEqual({ kind: "none", superseded: false });
    expect(parseFrozenCaptureResponse(new Uint8Array([3]))).toEqual({ kind: "none", superseded: true });
    const current = parseFrozenCaptureResponse(new Uint8Array([1, 137, 80]));
    expect(current.kind === "image" && current.superseded).toBe(false);
    const late = parseFrozenCaptureResponse(new Uint8Array([2, 137]));
    expect(late.kind === "image" && late.superseded && late.image.size).toBe(1);
    for (const bad of [[], [1], [2], [0, 1], [3, 3], [4]]) {
      expect(() => parseFrozenCaptureResponse(new Uint8Array(bad))).toThrow("Invalid frozen capture response");
    }
  });

  it("maps failures to their messages by code", () => {
    expect(frozenCaptureErrorKey("SCREEN_CAPTURE_PERMISSION_DENIED")).toBe("msg_screenshot_permission_denied");
    expect(frozenCaptureErrorKey("x FROZEN_CAPTURE_EXPIRED y")).toBe("frozen_capture_expired");
    expect(frozenCaptureErrorKey(new Error("FROZEN_CAPTURE_DISPLAY_CHANGED"))).toBe("frozen_capture_display_changed");
    expect(frozenCaptureErrorKey("FROZEN_CAPTURE_INVALID_REGION")).toBe("frozen_capture_failed");
  });

  it("has no preview blob for no bytes", () => {
    expect(frozenPreviewBlob(new Uint8Array())).toBeNull();
    expect(frozenPreviewBlob(new Uint8Array([1]))?.type).toBe("image/png");
  });

  it("turns window coordinates into physical pixels inside the display", () => {
    const display = { width: 2560, height: 1440 };
    expect(toPhysicalRegion({ x: 10.2, y: 10.2, width: 100, height: 100 }, 1.5, display)).toEqual({ x: 15, y: 15, width: 151, height: 151 });
    expect(toPhysicalRegion({ x: 5, y: 5, width: 0.1, height: 0.1 }, 1, display)).toEqual({ x: 5, y: 5, width: 1, height: 1 });
    expect(toPhysicalRegion({ x: 1700, y: 900, width: 300, height: 900 }, 1.5, display)).toEqual({ x: 2550, y: 1350, width: 10, height: 90 });
    expect(toPhysicalRegion({ x: -4, y: 2000, width: 3, height: 5 }, 1, display)).toEqual({ x: 0, y: 1439, width: 1, height: 1 });
  });

  it("shortens long error texts", () => {
    expect(shortErrorText("a \n  b")).toBe("a b");
    expect(shortErrorText("x".repeat(161))).toBe(`${"x".repeat(157)}…`);
    expect(shortErrorText("x".repeat(160))).toBe("x".repeat(160));
  });
});
