// The tag manager's display order: moves and the order written back around hidden tags.
import { describe, expect, it } from "vitest";
import { moveItem, storedOrderAfter, visibleOrder } from "../../src/features/tags/tagOrderRules";
import { SYSTEM_TAGS, type Tag } from "../../src/record-tags/tagRules";

const tag = (id: string, name: string): Tag => ({ id, name, rowVersion: 1, usageCount: 0 });
const catalogue = [tag("tag_a", "Alpha"), tag("tag_b", "Beta"), tag("tag_c", "Gamma")];
const systemIds = SYSTEM_TAGS.map((s) => s.id);

describe("tag display order", () => {
  it("lists the stored order first, then system tags, then the catalogue, without hidden ones", () => {
    const shown = visibleOrder(["tag_c", "gone", "system:archive"], catalogue, ["tag_b", ...systemIds.filter((id) => id !== "system:archive")]);
    expect(shown).toEqual(["tag_c", "system:archive", "tag_a"]);
  });

  it("moves one tag by a place and leaves the ends alone", () => {
    const cases: Array<[number, number, string[]]> = [
      [0, 1, ["b", "a", "c"]],
      [2, -1, ["a", "c", "b"]],
      [0, -1, ["a", "b", "c"]],
      [2, 1, ["a", "b", "c"]],
    ];
    for (const [from, step, want] of cases) expect(moveItem(["a", "b", "c"], from, step), `${from}${step}`).toEqual(want);
  });

  it("stores the new visible order in the places the visible tags held, hidden tags kept in place", () => {
    const stored = ["tag_a", "tag_b", "tag_c"];
    const hidden = ["tag_b", ...systemIds];
    const shown = visibleOrder(stored, catalogue, hidden);
    expect(shown).toEqual(["tag_a", "tag_c"]);
    const after = storedOrderAfter(stored, catalogue, moveItem(shown, 1, -1));
    expect(after.slice(0, 3)).toEqual(["tag_c", "tag_b", "tag_a"]);
    expect(after.slice(3)).toEqual(systemIds);
  });
});
