// The failure codes the pages branch on come from the back end's table (its reading is compared
// with the compiled table by frontend_command_table_tests); a page reads a code from a failure
// only as a whole word of its text.
import { describe, expect, it } from "vitest";
import { parseErrorCodeTable } from "../../scripts/generate-types.mjs";
import { ErrorCodes, errorCodesOf, hasErrorCode } from "../../src/ipc";

describe("failure codes", () => {
  it.each([
    ["the code alone", "CLEANUP_FILE_CHANGED", true],
    ["the code before its detail", "CLEANUP_FILE_CHANGED: the file changed after the preview", true],
    ["a store error's wording around it", "数据格式错误：CLEANUP_FILE_CHANGED", true],
    ["an Error", new Error("CLEANUP_FILE_CHANGED: x"), true],
    ["an object's message", { kind: "invalid", message: "CLEANUP_FILE_CHANGED" }, true],
    ["an object's code beside its message", { kind: "invalid_state", message: "正在准备", code: "CLEANUP_FILE_CHANGED" }, true],
    ["an object's code of another kind", { message: "x", code: "CLEANUP_FILE_IN_USE" }, false],
    ["a longer word", "CLEANUP_FILE_CHANGED_LATER", false],
    ["another code", "CLEANUP_FILE_IN_USE", false],
    ["nothing", undefined, false],
  ])("are read from %s", (_name, failure, found) => {
    expect(hasErrorCode(failure, ErrorCodes.CLEANUP_FILE_CHANGED)).toBe(found);
  });

  it("reads every code a failure carries, and only the table's", () => {
    expect([...errorCodesOf("__OVER_SIZE__ then path_drop_limit, NOT_A_CODE")].sort()).toEqual(["__OVER_SIZE__", "path_drop_limit"]);
  });

  it.each([
    ["a line in another shape", 'constexpr std::string_view kCodes[] = {\n    "A_B",\n    A_C,\n};', /line 2 of kCodes/],
    ["a code listed twice", 'constexpr std::string_view kCodes[] = {\n    "A_B",\n    "A_B",\n};', /twice/],
    ["no table", "int x;", /kCodes not found/],
    ["an empty table", "constexpr std::string_view kCodes[] = {\n    // nothing\n};", /no entries/],
  ])("refuse a table with %s", (_name, source, error) => {
    expect(() => parseErrorCodeTable(source)).toThrow(error);
  });
});
