// Which key-downs count as a top-bar Alt+digit shortcut.
import { describe, expect, it } from "vitest";
import { shortcutDigit } from "../../src/features/main-window/shortcuts";

const base = { altKey: true, ctrlKey: false, metaKey: false, shiftKey: false, repeat: false, isComposing: false, keyCode: 51, code: "Digit3", key: "3" };

describe("top-bar shortcuts", () => {
  it("accept Alt with a digit 1-8 from the row or the keypad only", () => {
    const cases: Array<[Partial<typeof base>, number | null]> = [
      [{}, 3],
      [{ code: "Numpad8", key: "8" }, 8],
      [{ code: "", key: "5" }, 5],
      [{ code: "Digit9", key: "9" }, null],
      [{ code: "Digit0", key: "0" }, null],
      [{ shiftKey: true }, null],
      [{ ctrlKey: true }, null],
      [{ metaKey: true }, null],
      [{ altKey: false }, null],
      [{ repeat: true }, null],
      [{ isComposing: true }, null],
      [{ keyCode: 229 }, null],
    ];
    for (const [change, digit] of cases) expect(shortcutDigit({ ...base, ...change }), JSON.stringify(change)).toBe(digit);
  });
});
