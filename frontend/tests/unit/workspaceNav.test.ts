// The workspace navigation's rules: stored order and browse mode, the options shown, reorders
// mapped back to the stored order, the keys that choose options and the press that is a drag.
import { afterEach, describe, expect, it } from "vitest";
import { connectIpc, type Transport } from "../../src/ipc";
import {
  loadContentPreferences,
  preferencesSnapshot,
  resetContentPreferencesForTests,
  saveContentPreferences,
} from "../../src/workspace-preferences/contentPreferences";
import { LoadOnce } from "../../src/features/history/loadOnce";
import {
  cycleOption,
  dragStarts,
  dropTarget,
  expandOptions,
  moveOption,
  navOptions,
  normalizePreferences,
  numberKeyIndex,
  shiftOption,
  shortcutHint,
  type NavOption,
  type WorkspaceId,
} from "../../src/workspace-preferences/workspaceOrder";

describe("content preferences answers", () => {
  it("keep known ids in order, drop unknown and repeated ones, append the missing in the default order", () => {
    const cases: Array<[unknown, WorkspaceId[]]> = [
      [["ai", "image", "clipboard"], ["ai", "image", "paste", "path", "transfer"]],
      [["path", "path", "ai", "path"], ["path", "ai", "image", "paste", "transfer"]],
      [[], ["image", "paste", "path", "transfer", "ai"]],
      ["image,paste", ["image", "paste", "path", "transfer", "ai"]],
      [[1, null, "transfer"], ["transfer", "image", "paste", "path", "ai"]],
    ];
    for (const [order, expected] of cases) {
      expect(normalizePreferences({ workspaceOrder: order, browseMode: "separate" })?.workspaceOrder, JSON.stringify(order)).toEqual(expected);
    }
  });

  it("are invalid with a browse mode other than the two", () => {
    for (const mode of ["Combined", "", null, undefined, 1]) {
      expect(normalizePreferences({ workspaceOrder: [], browseMode: mode }), String(mode)).toBeNull();
    }
    expect(normalizePreferences(null)).toBeNull();
    expect(normalizePreferences({ workspaceOrder: ["ai"], browseMode: "combined" })?.browseMode).toBe("combined");
  });
});

describe("options of the bar", () => {
  it("collapse the content workspaces into one at the first one's place in combined mode", () => {
    expect(navOptions(["image", "paste", "transfer", "path", "ai"], "combined")).toEqual(["content", "transfer", "ai"]);
    expect(navOptions(["ai", "transfer", "path", "image", "paste"], "combined")).toEqual(["ai", "transfer", "content"]);
    expect(navOptions(["image", "paste", "transfer", "path", "ai"], "separate")).toEqual(["image", "paste", "transfer", "path", "ai"]);
  });

  it("move the content block as a whole and expand it in its previous relative order", () => {
    const stored: WorkspaceId[] = ["paste", "transfer", "image", "ai", "path"];
    const shown = navOptions(stored, "combined");
    expect(shown).toEqual(["content", "transfer", "ai"]);
    const moved = moveOption(shown, "content", "ai", "after");
    expect(moved).toEqual(["transfer", "ai", "content"]);
    expect(expandOptions(moved, stored)).toEqual(["transfer", "ai", "paste", "image", "path"]);
    expect(expandOptions(shiftOption(shown, "ai", -1)!, stored)).toEqual(["paste", "image", "path", "ai", "transfer"]);
  });

  it("shift one place with Alt+arrows, never past the ends", () => {
    const options: NavOption[] = ["image", "paste", "path"];
    expect(shiftOption(options, "paste", 1)).toEqual(["image", "path", "paste"]);
    expect(shiftOption(options, "image", -1)).toBeNull();
    expect(shiftOption(options, "path", 1)).toBeNull();
  });

  it("cycle with the arrows, wrapping at both ends", () => {
    const options: NavOption[] = ["content", "transfer", "ai"];
    expect(cycleOption(options, "ai", 1)).toBe("content");
    expect(cycleOption(options, "content", -1)).toBe("ai");
    expect(cycleOption(options, "transfer", 1)).toBe("ai");
    expect(cycleOption([], "ai", 1)).toBeNull();
  });

  it("list the first nine options with their numbers in the shortcut hint", () => {
    const labels = ["A", "B", "C", "D", "E", "F", "G", "H", "I", "J"];
    const hint = shortcutHint(labels, (n, label) => `${n} ${label}`, " · ");
    expect(hint).toBe("1 A · 2 B · 3 C · 4 D · 5 E · 6 F · 7 G · 8 H · 9 I");
  });
});

describe("number keys", () => {
  const key = { key: "3", code: "Digit3", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, isComposing: false, keyCode: 51 };
  it("choose the n-th of the options that exist, without modifiers only", () => {
    const cases: Array<[Partial<typeof key>, number, number | null]> = [
      [{}, 3, 2],
      [{ key: "4", code: "Digit4" }, 3, null],
      [{ key: "1", code: "Numpad1" }, 5, 0],
      [{ key: "9", code: "" }, 9, 8],
      [{ key: "0", code: "Digit0" }, 9, null],
      [{ altKey: true }, 3, null],
      [{ ctrlKey: true }, 3, null],
      [{ shiftKey: true, key: "#" }, 3, null],
      [{ metaKey: true }, 3, null],
      [{ isComposing: true }, 3, null],
      [{ keyCode: 229 }, 3, null],
    ];
    for (const [change, count, expected] of cases) {
      expect(numberKeyIndex({ ...key, ...change }, count), JSON.stringify(change)).toBe(expected);
    }
  });
});

describe("dragging an option", () => {
  it("starts after 5 px of travel; a touch moving more vertically than sideways is never a drag", () => {
    const cases: Array<[number, number, string, boolean]> = [
      [4, 0, "mouse", false],
      [3, 3, "mouse", false],
      [5, 0, "mouse", true],
      [0, 5, "mouse", true],
      [2, 8, "touch", false],
      [8, 2, "touch", true],
    ];
    for (const [dx, dy, type, expected] of cases) expect(dragStarts(dx, dy, type), `${dx},${dy} ${type}`).toBe(expected);
  });

  // Three options of 100 px from x 0; the bar spans 0..300 and 0..30.
  const boxes = (["image", "paste", "path"] as NavOption[]).map((option, i) => ({ option, left: i * 100, width: 100 }));
  const bar = { left: 0, right: 300, top: 0, bottom: 30 };
  it("drops before or after the option under the pointer by its centre, within 20 px of the bar", () => {
    expect(dropTarget(boxes, "image", 260, 15, bar)).toEqual({ target: "path", place: "after" });
    expect(dropTarget(boxes, "image", 240, 15, bar)).toEqual({ target: "path", place: "before" });
    expect(dropTarget(boxes, "path", 10, 15, bar)).toEqual({ target: "image", place: "before" });
    expect(dropTarget(boxes, "path", 10, 49, bar)).toEqual({ target: "image", place: "before" });
    expect(dropTarget(boxes, "path", 10, 51, bar)).toBeNull();
    expect(dropTarget(boxes, "image", 330, 15, bar)).toBeNull();
    // Dropping where it already stands changes nothing.
    expect(dropTarget(boxes, "paste", 120, 15, bar)).toBeNull();
  });
});

describe("load-more control", () => {
  it("loads once per page key: no second click while it runs, one automatic trigger per key", () => {
    const gate = new LoadOnce();
    expect(gate.auto("q:c1", false)).toBe(true);
    expect(gate.click("q:c1")).toBe(false);
    expect(gate.auto("q:c1", false)).toBe(false);
    gate.settled();
    // The same key again (its load failed): only a click loads it.
    expect(gate.auto("q:c1", false)).toBe(false);
    expect(gate.click("q:c1")).toBe(true);
    gate.settled();
    expect(gate.auto("q:c2", true)).toBe(false);
    expect(gate.auto("q:c2", false)).toBe(true);
  });
});

class PreferencesBackEnd implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  answers: Record<string, Array<() => Promise<{ ok?: unknown; err?: unknown }>>> = {};
  async post(request: Record<string, unknown>) {
    const cmd = String(request.cmd);
    this.calls.push({ cmd, args: request.args as Record<string, unknown> });
    const next = this.answers[cmd]?.shift();
    return next ? next() : { err: `Command ${cmd} not found` };
  }
  async postRaw() {
    return { err: "no raw" };
  }
  start() {}
}

describe("content preferences store", () => {
  afterEach(() => resetContentPreferencesForTests());

  it("loads once with one request at a time and normalises the answer", async () => {
    const backEnd = new PreferencesBackEnd();
    backEnd.answers.get_content_preferences = [async () => ({ ok: { workspaceOrder: ["ai", "image", "nope"], browseMode: "combined" } })];
    connectIpc(backEnd);
    const [a, b] = await Promise.all([loadContentPreferences(), loadContentPreferences()]);
    expect([a, b]).toEqual([true, true]);
    expect(await loadContentPreferences()).toBe(true);
    expect(backEnd.calls.length).toBe(1);
    expect(preferencesSnapshot()).toMatchObject({
      loaded: true,
      loading: false,
      error: null,
      value: { workspaceOrder: ["ai", "image", "paste", "path", "transfer"], browseMode: "combined" },
    });
  });

  it("treats an unknown browse mode as a failed load and refuses saves until loaded", async () => {
    const backEnd = new PreferencesBackEnd();
    backEnd.answers.get_content_preferences = [async () => ({ ok: { workspaceOrder: [], browseMode: "grid" } })];
    connectIpc(backEnd);
    expect(await loadContentPreferences()).toBe(false);
    expect(preferencesSnapshot()).toMatchObject({ loaded: false, error: { during: "load" } });
    expect(await saveContentPreferences({ browseMode: "combined" })).toBe(false);
    expect(backEnd.calls.map((c) => c.cmd)).toEqual(["get_content_preferences"]);
  });

  it("saves only the changed field, refuses a save while one runs and keeps the stored value on failure", async () => {
    const backEnd = new PreferencesBackEnd();
    let release: () => void = () => {};
    backEnd.answers.get_content_preferences = [async () => ({ ok: { workspaceOrder: [], browseMode: "separate" } })];
    backEnd.answers.save_content_preferences = [
      () => new Promise((resolve) => (release = () => resolve({ ok: { workspaceOrder: [], browseMode: "combined" } }))),
      async () => ({ err: "disk full" }),
    ];
    connectIpc(backEnd);
    await loadContentPreferences();
    const first = saveContentPreferences({ browseMode: "combined" });
    expect(await saveContentPreferences({ workspaceOrder: ["ai"] })).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(backEnd.calls[1].args).toEqual({ workspaceOrder: null, browseMode: "combined" });
    expect(preferencesSnapshot().value.browseMode).toBe("combined");
    expect(await saveContentPreferences({ workspaceOrder: ["ai", "image", "paste", "path", "transfer"] })).toBe(false);
    expect(preferencesSnapshot()).toMatchObject({ saving: false, error: { during: "save" }, value: { workspaceOrder: ["image", "paste", "path", "transfer", "ai"] } });
  });
});
