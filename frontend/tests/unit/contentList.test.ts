// Pure rules of the combined list and its cards: query and identity, refresh sizes and merging,
// row numbers, search highlighting, toolbar layouts, range and drag selection, delete plans.
import { describe, expect, it } from "vitest";
import {
  autoScrollSpeed,
  buildContentQuery,
  deletePlan,
  dragSelection,
  dragStarted,
  firstRequestLimit,
  formatRecordTime,
  highlightSearch,
  keepUnchanged,
  mergeByKey,
  nearestCard,
  queryIdentity,
  rangeKeys,
  rowMembers,
  rowNumber,
} from "../../src/record-lists/listRules";
import { moveAction, splitToolbar, toolbarLayout } from "../../src/features/content-browser/recordToolbar";
import { type ContentPageItem } from "../../src/records";

const filters = { scope: "history", search: "", tagIds: [] as string[], includeArchived: false, groupsOnly: false, onlyFavorites: false };
const row = (key: string, extra: Partial<ContentPageItem> = {}): ContentPageItem => ({ key, groupId: null, record: null, pinned: false, ...extra });

describe("query", () => {
  it("widens history to all when archived records are asked for, by switch or tag", () => {
    expect(buildContentQuery(filters).scope).toBe("history");
    expect(buildContentQuery({ ...filters, includeArchived: true }).scope).toBe("all");
    expect(buildContentQuery({ ...filters, tagIds: ["t1", "system:archive"] }).scope).toBe("all");
    expect(buildContentQuery({ ...filters, scope: "favorites", includeArchived: true }).scope).toBe("favorites");
  });

  it("sends the trimmed search and tags in selection order, kind null for all", () => {
    const q = buildContentQuery({ ...filters, search: "  abc ", tagIds: ["b", "a"] });
    expect(q).toEqual({ kind: null, scope: "history", search: "abc", tagIds: ["b", "a"], groupsOnly: false, onlyFavorites: false, limit: 50, cursor: null });
  });

  it("keeps one identity across cursors and refresh limits, another for a changed filter", () => {
    const first = buildContentQuery(filters);
    expect(queryIdentity({ ...first, cursor: "abc", limit: 300 })).toBe(queryIdentity(first));
    expect(queryIdentity(buildContentQuery({ ...filters, onlyFavorites: true }))).not.toBe(queryIdentity(first));
    expect(JSON.parse(queryIdentity(first))).not.toHaveProperty("cursor");
  });
});

describe("paging", () => {
  it.each([
    [false, 300, 50],
    [true, 10, 50],
    [true, 300, 300],
    [true, 2500, 1000],
  ])("a load (same query %s, %i shown) first asks for %i", (same, shown, limit) => {
    expect(firstRequestLimit(same, shown)).toBe(limit);
  });

  it("merges by key: later items replace earlier ones in place, new ones go last", () => {
    const merged = mergeByKey([row("a"), row("b", { pinned: false })], [row("b", { pinned: true }), row("c")]);
    expect(merged.map((r) => [r.key, r.pinned])).toEqual([
      ["a", false],
      ["b", true],
      ["c", false],
    ]);
  });

  it("keeps the shown object of every unchanged row on a refresh, takes changed and new ones", () => {
    const record = (id: string, favoritedAt: number | null) => ({ reference: { kind: "paste" as const, id }, record: { id, favoritedAt, tagIds: ["a"] } });
    const shown = [row("a", { record: record("a", null) }), row("b", { record: record("b", null) }), row("c", { record: record("c", null) })];
    const fresh = [row("n", { record: record("n", null) }), row("a", { record: record("a", null) }), row("b", { record: record("b", 5) }), row("c", { record: record("c", null) })];
    const out = keepUnchanged(shown, fresh);
    expect(out.map((r) => r.key)).toEqual(["n", "a", "b", "c"]);
    expect(out[1]).toBe(shown[0]);
    expect(out[3]).toBe(shown[2]);
    expect(out[2]).toBe(fresh[2]);
    expect(out[2].record?.record.favoritedAt).toBe(5);
    // A change deep inside (tag list) or a field that went away counts as a change.
    const retagged = row("a", { record: { ...record("a", null), record: { id: "a", favoritedAt: null, tagIds: ["a", "b"] } } });
    const fewer = row("c", { record: { ...record("c", null), record: { id: "c", favoritedAt: null } } });
    expect(keepUnchanged(shown, [retagged, fewer])).toEqual([retagged, fewer]);
    expect(keepUnchanged(shown, [retagged])[0]).toBe(retagged);
    expect(keepUnchanged([], fresh)).toBe(fresh);
  });

  it("numbers the first non-pinned row of 120 with 3 pins as 117", () => {
    expect(rowNumber(120, 3, 0)).toBe(117);
    expect(rowNumber(120, 3, 116)).toBe(1);
  });

  it("takes a pinned row's pinned members, else the matching ones", () => {
    const a = { kind: "ocr" as const, id: "a" };
    const b = { kind: "paste" as const, id: "b" };
    expect(rowMembers(row("g", { pinned: true, pinnedMembers: [a], matchingMembers: [a, b] }))).toEqual([a]);
    expect(rowMembers(row("g", { pinned: true, pinnedMembers: [], matchingMembers: [a, b] }))).toEqual([a, b]);
    expect(rowMembers(row("g", { pinned: false, pinnedMembers: [a], matchingMembers: [b] }))).toEqual([b]);
  });
});

describe("search highlighting", () => {
  const text = (pieces: ReturnType<typeof highlightSearch>) => pieces.map((p) => (p.hit ? `[${p.text}]` : p.text)).join("");

  it("ignores the case of A-Z only and marks every occurrence", () => {
    expect(text(highlightSearch("Apple and APPLE", "apple"))).toBe("[Apple] and [APPLE]");
    expect(text(highlightSearch("Äpfel äpfel", "äpfel"))).toBe("Äpfel [äpfel]");
    expect(text(highlightSearch("abc", "   "))).toBe("abc");
  });

  it("cuts 80 characters around the first match with ellipses", () => {
    const long = `${"x".repeat(100)}hit${"y".repeat(100)}`;
    expect(text(highlightSearch(long, "hit"))).toBe(`…${"x".repeat(80)}[hit]${"y".repeat(80)}…`);
  });

  it("never splits a surrogate pair at a cut", () => {
    const before = `${"😀".repeat(41)}z`; // 83 code units: 80 before the hit starts inside a pair
    const pieces = highlightSearch(`${before}hit`, "hit");
    expect(pieces[0].text).toBe("…");
    expect(pieces[1].text.startsWith("😀")).toBe(true);
  });

  it("formats times with two-digit fields and refuses invalid ones", () => {
    const ms = new Date(2024, 0, 2, 3, 4, 5).getTime();
    expect(formatRecordTime(ms)).toBe("2024-01-02 03:04:05");
    expect(formatRecordTime(undefined)).toBeNull();
    expect(formatRecordTime(Number.NaN)).toBeNull();
  });
});

describe("toolbars", () => {
  it("normalises a stored preference: unknown and repeated keys dropped, missing ones appended", () => {
    const layout = toolbarLayout({ paste: { order: ["delete", "bogus", "delete", "pin"], hidden: ["pin"] } }, "paste");
    expect(layout.order.slice(0, 3)).toEqual(["delete", "pin", "tags"]);
    expect(layout.order).toHaveLength(10);
    expect(layout.hidden).toContain("pin");
    expect(layout.hidden).not.toContain("delete");
    expect(toolbarLayout(null, "ocr").hidden).toEqual(["note-edit", "reveal-file", "delete"]);
  });

  it("moves an action with Alt+Arrow steps, clamped at the ends", () => {
    const layout = { order: ["a", "b", "c"], hidden: [] };
    expect(moveAction(layout, "c", -1).order).toEqual(["a", "c", "b"]);
    expect(moveAction(layout, "a", -1)).toBe(layout);
    expect(moveAction(layout, "a", 5).order).toEqual(["b", "c", "a"]);
  });

  it("shows inline the actions in preference order, the rest in the menu", () => {
    const run = () => {};
    const actions = ["archive", "delete", "pin", "favorite"].map((key) => ({ key, label: key, run }));
    const { inline, more } = splitToolbar(actions, { order: ["favorite", "pin", "delete"], hidden: ["delete"] });
    expect(inline.map((a) => a.key)).toEqual(["favorite", "pin"]);
    expect(more.map((a) => a.key)).toEqual(["archive", "delete"]);
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d", "e"];

  it("selects the range from the anchor either way, or the clicked row alone", () => {
    expect(rangeKeys(order, "b", "d")).toEqual(["b", "c", "d"]);
    expect(rangeKeys(order, "d", "b")).toEqual(["b", "c", "d"]);
    expect(rangeKeys(order, null, "c")).toEqual(["c"]);
    expect(rangeKeys(order, "gone", "c")).toEqual(["c"]);
  });

  it("adds the dragged range to the base and drops rows that left the list unless kept", () => {
    const base = new Set(["a", "gone"]);
    expect([...dragSelection(order, base, "c", "e")].sort()).toEqual(["a", "c", "d", "e"]);
    expect([...dragSelection(order, base, "c", "d", true)].sort()).toEqual(["a", "c", "d", "gone"]);
  });

  it("starts a drag at 4 px, not at 3", () => {
    expect(dragStarted(3, 0)).toBe(false);
    expect(dragStarted(0, -4)).toBe(true);
  });

  it("takes the card nearest vertically over a gap", () => {
    const rows = [
      { top: 0, bottom: 50 },
      { top: 60, bottom: 110 },
      { top: 200, bottom: 250 },
    ];
    expect(nearestCard(rows, 55)).toBe(0);
    expect(nearestCard(rows, 170)).toBe(2);
    expect(nearestCard(rows, 80)).toBe(1);
  });

  it("scrolls faster deeper into the 48 px zones, capped at a third of short viewports", () => {
    expect(autoScrollSpeed(300, 0, 600)).toBe(0);
    expect(autoScrollSpeed(0, 0, 600)).toBe(-240);
    expect(autoScrollSpeed(600 - 24, 0, 600)).toBeCloseTo(60);
    expect(autoScrollSpeed(25, 0, 90)).toBeCloseTo(((30 - 25) / 30) ** 2 * -240);
  });
});

describe("delete confirmation", () => {
  const mixed = [
    ...["f1", "f2", "f3"].map((key) => ({ key, favorite: true, versions: 0 })),
    { key: "p", favorite: false, versions: 4 },
    { key: "o", favorite: false, versions: 0 },
  ];

  it("keeps favorites by default when both occur; unticked deletes all and counts versions", () => {
    const kept = deletePlan(mixed, true);
    expect([kept.showKeepFavorites, kept.deleteKeys, kept.favorites, kept.versions]).toEqual([true, ["p", "o"], 3, 4]);
    const all = deletePlan(mixed, false);
    expect([all.deleteKeys.length, all.versions]).toEqual([5, 4]);
  });

  it("offers no keep box for favorites alone, and counts nothing for an empty selection", () => {
    const favorites = deletePlan(mixed.slice(0, 2), true);
    expect([favorites.showKeepFavorites, favorites.deleteKeys.length]).toEqual([false, 2]);
    expect(deletePlan([], true).deleteKeys).toEqual([]);
  });
});
