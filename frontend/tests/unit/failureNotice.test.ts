// The text a failure notice shows for what a command or a script rejects with.
import { describe, expect, it } from "vitest";
import { errorText, failureText } from "../../src/feedback/failureNotice";
import { translator, type Language, type MessageKey } from "../../src/i18n/catalogue";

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

// Every view's failure text comes from failureText: the error in the title's slot, else after the
// title joined as the language joins a detail, else the title alone.
describe("failure text of an action", () => {
  it.each<[Language, MessageKey, unknown, string]>([
    ["zh_CN", "tag_create_failed", "名称重复", "新建标签失败：名称重复"],
    ["en_US", "tag_create_failed", new Error("name taken"), "Failed to create tag: name taken"],
    ["zh_CN", "msg_copy_failed", "剪贴板被占用", "复制失败：剪贴板被占用"],
    ["en_US", "msg_copy_failed", { message: "clipboard busy" }, "Copy failed: clipboard busy"],
    ["zh_CN", "prompt_save_failed", undefined, "模板未能保存，输入内容已保留，请重新保存。"],
    // The store's refusal over an unreviewed AI change is no database fault: it reads as what it is.
    ["zh_CN", "tag_create_failed", "SQLite 错误：AI_REVIEW_REQUIRED", "新建标签失败：未修改：此记录有尚未确认的 AI 改动，请先在 AI 操作历史中确认。"],
    ["en_US", "msg_copy_failed", new Error("SQLite 错误：AI_REVIEW_REQUIRED"),
      "Copy failed: Not changed: this record has AI changes you have not reviewed yet. Review them in the AI change history first."],
  ])("%s %s", (language, title, error, text) => {
    expect(failureText(translator(language), title, error)).toBe(text);
  });
});
