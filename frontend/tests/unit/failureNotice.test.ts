// The text a failure notice shows for what a command or a script rejects with.
import { describe, expect, it } from "vitest";
import { errorText } from "../../src/feedback/failureNotice";

describe("failure notice text", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each<[string, unknown, string]>([
    ["a command's error string", "Command set_topmost not found", "Command set_topmost not found"],
    ["a script error", new TypeError("x is not a function"), "x is not a function"],
    ["an error without a message", new RangeError(""), "RangeError"],
    ["a structured command error", { kind: "window_failed", message: "显示滚动截图控制条失败：timeout", recoverable: true }, "显示滚动截图控制条失败：timeout"],
    ["an object without a message", { code: 7 }, '{"code":7}'],
    ["an object that cannot be written as JSON", circular, "[object Object]"],
    ["nothing", undefined, "undefined"],
    ["null", null, "null"],
  ])("%s", (_name, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
