import { describe, expect, it } from "vitest";
import {
  excludedFoldersAfter,
  folderPartial,
  folderSelected,
  parseRecordCounts,
  positionsOf,
  presetWindow,
  rangeDays,
  rangeLabel,
  windowOf,
  localMidnight,
  displayedExclusions,
  exclusionsAfterPicker,
  storedExclusions,
  tagLimitProblem,
  curvePoints,
  dailyTotals,
  type RecordCounts,
} from "../../src/features/ai-access/scopeRules";

const good: RecordCounts = {
  images: 2,
  paste: 0,
  references: 3,
  timeline: {
    images: [{ date: "2024-02-28", count: 1 }, { date: "2024-03-01", count: 1 }],
    paste: [],
    references: [{ date: "2024-03-02", count: 3 }],
  },
  referenceFolders: [
    { path: "/a/", count: 2 },
    { path: "tessmark:received/", count: 1, members: ["/b/", "/c/"] },
  ],
};

describe("parseRecordCounts", () => {
  it("accepts the command's answer", () => {
    expect(parseRecordCounts(JSON.parse(JSON.stringify(good)))).toEqual(good);
  });
  it.each([
    ["a negative count", { ...good, images: -1 }],
    ["a fractional count", { ...good, paste: 1.5 }],
    ["a missing kind", { ...good, references: undefined }],
    ["an impossible date", { ...good, timeline: { ...good.timeline, paste: [{ date: "2024-02-30", count: 1 }] } }],
    ["a folder of no records", { ...good, referenceFolders: [{ path: "/a/", count: 0 }] }],
    ["members that are not texts", { ...good, referenceFolders: [{ path: "/a/", count: 1, members: [1] }] }],
    ["no timeline", { ...good, timeline: null }],
    ["not an object", "12"],
  ])("refuses %s", (_name, value) => {
    expect(parseRecordCounts(value)).toBeNull();
  });
});

describe("reference folders", () => {
  const received = good.referenceFolders[1];
  it("a folder with one of two members excluded is partly included, and selecting it clears both", () => {
    const excluded = ["/b/"];
    expect(folderSelected(received, excluded)).toBe(false);
    expect(folderPartial(received, excluded)).toBe(true);
    expect(excludedFoldersAfter(good.referenceFolders, excluded, new Set(["/a/", "tessmark:received/"]))).toEqual([]);
  });
  it("unselecting excludes the folder itself and keeps exclusions of folders not shown", () => {
    expect(excludedFoldersAfter(good.referenceFolders, ["/gone/"], new Set(["tessmark:received/"]))).toEqual([
      "/gone/",
      "/a/",
    ]);
    expect(excludedFoldersAfter(good.referenceFolders, [], new Set(["/a/"]))).toEqual([
      "tessmark:received/",
    ]);
  });
});

describe("date range", () => {
  const days = rangeDays(good, ["images", "references"]);
  it("spans every day from the first to the last with records of the enabled workspaces", () => {
    expect(days).toEqual(["2024-02-28", "2024-02-29", "2024-03-01", "2024-03-02"]);
    expect(rangeDays(good, ["paste"])).toEqual([]);
  });
  it("saves local midnights, and the whole span as no window", () => {
    expect(windowOf(days, 0, 3)).toEqual({ fromMs: null, toMs: null });
    const w = windowOf(days, 1, 2);
    expect(w).toEqual({ fromMs: localMidnight("2024-02-29"), toMs: localMidnight("2024-03-02") });
    expect(positionsOf(days, w.fromMs, w.toMs)).toEqual([1, 2]);
    expect(positionsOf(days, null, null)).toEqual([0, 3]);
  });
  it("presets end with today", () => {
    const now = new Date(2024, 2, 10, 15, 30).getTime();
    expect(presetWindow("today", now)).toEqual({ fromMs: new Date(2024, 2, 10).getTime(), toMs: new Date(2024, 2, 11).getTime() });
    expect(presetWindow("week", now).fromMs).toBe(new Date(2024, 2, 4).getTime());
  });
  it.each([
    ["2024-03-01", "2024-03-01", "2024-03-01"],
    ["2024-03-01", "2024-04-02", "2024-03-01 — 04-02"],
    ["2023-12-30", "2024-01-02", "2023-12-30 — 2024-01-02"],
  ])("labels %s..%s as %s", (a, b, label) => {
    expect(rangeLabel(a, b)).toBe(label);
  });
});

describe("excluded tags", () => {
  const base = { excludedTagIds: [] as string[], excludeGrouped: false };
  const save = (displayed: string[], picker: string[], ticked: string[]) =>
    storedExclusions(exclusionsAfterPicker(displayed, picker, new Set(ticked)));
  const system = ["system:sync", "system:transfer", "system:group", "system:clipboard"];
  it("unticking transfer alone stores transfer alone", () => {
    expect(save([], system, ["system:sync", "system:group", "system:clipboard"])).toEqual({
      excludedTagIds: ["system:transfer"],
      excludeGrouped: false,
    });
  });
  it("unticking sync alone stores it with the sync-only marker", () => {
    expect(save([], system, ["system:transfer", "system:group", "system:clipboard"])).toEqual({
      excludedTagIds: ["system:sync", "system:sync-only"],
      excludeGrouped: false,
    });
  });
  it("the group tag is stored as excludeGrouped", () => {
    expect(save([], system, ["system:sync", "system:transfer", "system:clipboard"])).toEqual({
      excludedTagIds: [],
      excludeGrouped: true,
    });
  });
  it("a stored sync without the marker shows both sync and transfer unticked, and keeps other pickers' tags", () => {
    const shown = displayedExclusions({ excludedTagIds: ["system:sync", "work"], excludeGrouped: true });
    expect(shown).toEqual(["system:sync", "work", "system:transfer", "system:group"]);
    expect(save(shown, ["work", "home"], ["work", "home"])).toEqual({
      excludedTagIds: ["system:sync", "system:transfer"],
      excludeGrouped: true,
    });
    expect(displayedExclusions({ ...base, excludedTagIds: ["system:sync", "system:sync-only"] })).toEqual(["system:sync"]);
  });
  it.each([
    ["2000 ids", Array.from({ length: 2000 }, (_, i) => `t${i}`), null],
    ["2001 ids", Array.from({ length: 2001 }, (_, i) => `t${i}`), "count"],
    ["an empty id", [""], "size"],
    ["a control character", ["a\u0007b"], "size"],
    ["an id over 1024 bytes", ["é".repeat(513)], "size"],
    ["over 128 KiB in all", Array.from({ length: 200 }, (_, i) => `${i}`.padEnd(1000, "x")), "size"],
  ])("%s", (_name, ids, problem) => {
    expect(tagLimitProblem(ids as string[])).toBe(problem);
  });
});

describe("overview curve", () => {
  it("sums the enabled workspaces per day and scales the highest day to the top", () => {
    const days = rangeDays(good, ["images", "references"]);
    expect(dailyTotals(good, ["images", "references"], days)).toEqual([1, 0, 1, 3]);
    expect(curvePoints([0, 2], 100, 40)).toBe("0.0,39.0 100.0,1.0");
    expect(curvePoints([5], 100, 40)).toBe("50.0,1.0");
  });
});
