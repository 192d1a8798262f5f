// The image history's first page asked for at start: the list's first read with no filters takes
// that answer instead of a second call; any other read, a second read and a read after the drop
// go to the store.
import { beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, type ScriptedBackEnd } from "./scriptedBackEnd";
import { NO_FILTERS, PAGE_SIZE } from "../../src/record-lists/historyPaging";
import { askFirstImagePage, dropFirstImagePage, readImagePage } from "../../src/features/history/api";

const page = (id: string) => ({ items: [{ id, sortKey: 1, timestamp: 1 }], nextCursor: null, total: 1 });

describe("the first image page asked for at start", () => {
  let backEnd: ScriptedBackEnd;
  let answers: string[];
  beforeEach(() => {
    dropFirstImagePage();
    backEnd = connectScriptedBackEnd();
    answers = ["early", "later", "third"];
    backEnd.handlers.query_active_history = () => page(answers.shift()!);
  });

  it("is the list's first read, sent once with the arguments the list sends", async () => {
    askFirstImagePage();
    const first = await readImagePage(NO_FILTERS, null, PAGE_SIZE);
    expect(first.items.map((i) => i.id)).toEqual(["early"]);
    expect(backEnd.named("query_active_history")).toHaveLength(1);
    // The list's own call with the same filters has the same arguments.
    dropFirstImagePage();
    await readImagePage(NO_FILTERS, null, PAGE_SIZE);
    const [early, own] = backEnd.named("query_active_history").map((c) => c.args);
    expect(own).toEqual(early);
    // Taken once: the next read asks the store.
    expect((await readImagePage(NO_FILTERS, null, PAGE_SIZE)).items[0].id).toBe("third");
  });

  it.each([
    ["a search", { ...NO_FILTERS, search: "invoice" }, null, PAGE_SIZE],
    ["archived rows", { ...NO_FILTERS, includeArchived: true }, null, PAGE_SIZE],
    ["favourites", { ...NO_FILTERS, onlyFavorites: true }, null, PAGE_SIZE],
    ["a tag", { ...NO_FILTERS, tagIds: ["t1"] }, null, PAGE_SIZE],
    ["a next page", NO_FILTERS, "c1", PAGE_SIZE],
    ["another size", NO_FILTERS, null, 50],
  ])("is not taken by a read of %s", async (_name, filters, cursor, limit) => {
    askFirstImagePage();
    expect((await readImagePage(filters, cursor, limit)).items[0].id).toBe("later");
    expect(backEnd.named("query_active_history")).toHaveLength(2);
  });

  it("is not taken once dropped after the window's first render", async () => {
    askFirstImagePage();
    dropFirstImagePage();
    expect((await readImagePage(NO_FILTERS, null, PAGE_SIZE)).items[0].id).toBe("later");
  });

  it("hands its failure to the list's read", async () => {
    backEnd.handlers.query_active_history = () => {
      throw new Error("store busy");
    };
    askFirstImagePage();
    await expect(readImagePage(NO_FILTERS, null, PAGE_SIZE)).rejects.toThrow();
    expect(backEnd.named("query_active_history")).toHaveLength(1);
  });
});
