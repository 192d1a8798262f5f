// @vitest-environment jsdom
// Ctrl+V in the device-transfer workspace: copied files once per clipboard revision and set of
// recipients, else pasted file objects, else text at the draft's cursor.
import { describe, expect, it } from "vitest";
import { choosePaste, inOtherInput, insertAt, sentKey, type ClipboardFiles } from "../../src/features/device-transfer/clipboardPaste";

const file = new File([new Uint8Array(3)], "shot.png");
const copied = (paths: string[], revision = "7"): ClipboardFiles => ({ revision, paths });

describe("what a paste sends", () => {
  const sent = new Set([sentKey("7", ["b", "a"])]);
  const cases: Array<[string, ClipboardFiles | null, string[], File[], string, unknown]> = [
    ["copied files first, each path once", copied(["/x/a.bin", "/x/b.bin", "/x/a.bin"], "8"), ["a"], [file], "text",
      { kind: "paths", paths: ["/x/a.bin", "/x/b.bin"], sentKey: "8|a" }],
    ["already sent to the same devices in another order", copied(["/x/a.bin"]), ["a", "b"], [], "/x/a.bin", { kind: "nothing" }],
    ["the same copy to other devices goes again", copied(["/x/a.bin"]), ["c"], [], "", { kind: "paths", paths: ["/x/a.bin"], sentKey: "7|c" }],
    ["a new copy of the same file goes again", copied(["/x/a.bin"], "9"), ["a", "b"], [], "", { kind: "paths", paths: ["/x/a.bin"], sentKey: "9|a,b" }],
    ["file objects without copied files", copied([]), ["a"], [file], "ignored", { kind: "files", files: [file] }],
    ["text when there is nothing else", null, ["a"], [], "hello", { kind: "text", text: "hello" }],
    ["nothing usable", copied([]), ["a"], [], "", { kind: "nothing" }],
  ];
  it.each(cases)("%s", (_name, clipboard, recipients, files, text, expected) => {
    expect(choosePaste(clipboard, sent, recipients, files, text)).toEqual(expected);
  });
});

describe("text into the draft", () => {
  const cases: Array<[string, string, number, number, string, number]> = [
    ["at the cursor", "ab", 1, 1, "aXYb", 3],
    ["over the selection", "abcd", 1, 3, "aXYd", 3],
    ["a cursor past the end goes to the end", "ab", 9, 9, "abXY", 4],
    ["a reversed range takes nothing away", "abcd", 3, 1, "abcXYd", 5],
  ];
  it.each(cases)("%s", (_name, draft, start, end, expected, cursor) => {
    expect(insertAt(draft, "XY", start, end)).toEqual({ draft: expected, cursor });
  });
});

describe("where a paste belongs", () => {
  it("leaves inputs, dialogs and selects alone and takes the rest of the workspace", () => {
    document.body.innerHTML = `<div class="device-transfer"><div id="free"></div><textarea id="t"></textarea>
      <span contenteditable="true"><b id="e"></b></span><div class="ant-modal"><button id="m"></button></div></div>`;
    const at = (id: string) => document.getElementById(id);
    expect(inOtherInput(at("free"))).toBe(false);
    expect(inOtherInput(document.body)).toBe(false);
    expect(inOtherInput(null)).toBe(false);
    for (const id of ["t", "e", "m"]) expect(inOtherInput(at(id))).toBe(true);
  });
});
