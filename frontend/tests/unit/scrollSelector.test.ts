// The scroll-capture selector's notice and its rule for a region that may start a capture.
import { describe, expect, it } from "vitest";
import { confirmFailure, defaultMinimum, selectorNotice } from "../../src/features/scroll-capture/selectorNotice";
import { translator } from "../../src/i18n/catalogue";

describe("selector notice", () => {
  const en = translator("en_US");
  const zh = translator("zh_CN");
  const region = (width: number, height: number) => ({ x: 10, y: 10, width, height });
  it("prefers a failure, then ready, then the minimum, then the instruction", () => {
    const cases: Array<[ReturnType<typeof region> | null, string | null, typeof en, string, string]> = [
      [region(400, 400), "broken", en, "broken", "error"],
      [region(160, 200), null, en, "Drag to adjust. Press Enter to start.", "success"],
      [region(159, 200), null, en, "The region must be at least 160 × 200 pixels.", "info"],
      [region(160, 199), null, zh, "区域至少需要 160 × 200 像素。", "info"],
      [null, null, en, "Select the scrollable area, avoiding fixed headers and sidebars.", "info"],
      [null, null, zh, "框选滚动区域，避开固定页头和侧栏。", "info"],
    ];
    for (const [r, failure, t, text, tone] of cases) expect(selectorNotice(r, defaultMinimum, failure, t)).toEqual({ text, tone });
  });

  it("puts a failed confirmation on one line of at most 160 characters after the prefix", () => {
    expect(confirmFailure({ message: "region\n  outside   the display" }, en)).toBe("Scrolling capture could not start. Try again. region outside the display");
    const long = confirmFailure(new Error("x".repeat(200)), zh);
    expect(long).toBe(`无法开始滚动截图，请重试。 ${"x".repeat(157)}…`);
    expect(confirmFailure("x".repeat(160), en).endsWith("x".repeat(160))).toBe(true);
  });

  it("says in the user's language that a desktop without a frame stream cannot scroll-capture, without asking to retry", () => {
    const refusal = { kind: "platform_unavailable", message: "此桌面（Wayland）暂不支持滚动截图", recoverable: false };
    expect(confirmFailure(refusal, en)).toBe("Scrolling capture is not available on this desktop");
    expect(confirmFailure(refusal, zh)).not.toContain("重试");
  });
});
