// The image history's first page asked for at start: the list's first read with no filters takes
// that answer instead of a second call; any other read, a second read and a read after the drop
// go to the store. It is asked for only when the window opens on the image list.
import { beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, type ScriptedBackEnd } from "./scriptedBackEnd";
import { NO_FILTERS, PAGE_SIZE } from "../../src/record-lists/historyPaging";
import { askFirstImagePage, dropFirstImagePage, readImagePage, takeSettledFirstImagePage } from "../../src/features/history/api";
import { askFirstImagePageIfShown } from "../../src/features/history/startPage";
import { FIRST_IMAGE_PAGE, settledFirstImagePage, startFirstImagePage } from "../../src/features/history/firstPage";
import { invoke } from "../../src/ipc";
import { loadSettingsOnce, resetSettingsStoreForTests } from "../../src/app-settings";
import { loadContentPreferences, resetContentPreferencesForTests } from "../../src/workspace-preferences/contentPreferences";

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

  describe("asked for only when the window opens on the image list", () => {
    const fail = () => {
      throw new Error("unreadable");
    };
    // The browse mode read after the settings have come is not waited for.
    const later = (answer: unknown) => () => new Promise((resolve) => setTimeout(() => resolve(answer), 20));
    it.each([
      ["the image start page", () => ({ startup_page: "image" }), () => ({ browseMode: "separate" }), false, 1],
      ["another start page", () => ({ startup_page: "paste" }), () => ({ browseMode: "separate" }), false, 0],
      ["the combined list", () => ({ startup_page: "image" }), () => ({ browseMode: "combined" }), false, 0],
      ["the combined list told after the settings", () => ({ startup_page: "image" }), later({ browseMode: "combined" }), false, 1],
      ["unreadable settings (the window shows the defaults)", fail, () => ({ browseMode: "separate" }), false, 1],
      ["unreadable preferences (the lists apart)", () => ({ startup_page: "image" }), fail, false, 1],
      ["a window already rendered", () => ({ startup_page: "image" }), () => ({ browseMode: "separate" }), true, 0],
    ])("%s", async (_name, settings, preferences, rendered, asked) => {
      resetSettingsStoreForTests();
      resetContentPreferencesForTests();
      backEnd.handlers.load_settings = settings;
      backEnd.handlers.get_startup_status = () => ({ enabled: false });
      backEnd.handlers.get_content_preferences = preferences;
      // The page answers after a while: the window's first render waits for it.
      backEnd.handlers.query_active_history = later(page(answers.shift()!));
      // The settings come after two calls, as the window's do.
      const settingsRead = loadSettingsOnce();
      await askFirstImagePageIfShown(settingsRead, () => rendered);
      expect(backEnd.named("query_active_history")).toHaveLength(asked);
      // Resolved with the page there, ready for the list's first render.
      if (asked) expect(settledFirstImagePage(FIRST_IMAGE_PAGE)?.value).toMatchObject({ items: [{ id: "early" }] });
      // What was asked is what the list's first read takes.
      if (asked) expect((await readImagePage(NO_FILTERS, null, PAGE_SIZE)).items[0].id).toBe("early");
      // The browse mode's read ends inside the test: the stores are shared with later files.
      await loadContentPreferences();
      resetContentPreferencesForTests();
      resetSettingsStoreForTests();
    });
  });

  it.each([
    ["waited for, not asked again, when the window opens on the image list", "image", true],
    ["dropped when it opens elsewhere", "paste", false],
  ])("asked for at boot before the settings are read: %s", async (_name, startPage, taken) => {
    resetSettingsStoreForTests();
    resetContentPreferencesForTests();
    backEnd.handlers.load_settings = () => ({ startup_page: startPage });
    backEnd.handlers.get_startup_status = () => ({ enabled: false });
    backEnd.handlers.get_content_preferences = () => ({ browseMode: "separate" });
    void startFirstImagePage((args) => invoke("query_active_history", args));
    await askFirstImagePageIfShown(loadSettingsOnce(), () => false);
    expect(backEnd.named("query_active_history")).toHaveLength(1);
    expect(settledFirstImagePage(FIRST_IMAGE_PAGE)?.value ?? null).toEqual(taken ? page("early") : null);
    await loadContentPreferences();
    resetContentPreferencesForTests();
    resetSettingsStoreForTests();
  });

  describe("taken at the list's first render once it has come", () => {
    const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `r${i}`, sortKey: n - i, timestamp: n - i }));
    it.each([
      ["a full page", { items: rows(100), nextCursor: "c1", total: 300 }, 100, "c1"],
      ["the whole list", { items: rows(30), nextCursor: null, total: 30 }, 30, null],
      ["an empty list (no cursor after it)", { items: [], nextCursor: "c1", total: 0 }, 0, null],
      ["a repeated row once", { items: [...rows(2), rows(1)[0]], nextCursor: null, total: 2 }, 2, null],
    ])("%s", async (_name, answer, count, cursor) => {
      backEnd.handlers.query_active_history = () => answer;
      askFirstImagePage();
      expect(takeSettledFirstImagePage()).toBeNull();
      await new Promise((resolve) => setTimeout(resolve, 0));
      const page = takeSettledFirstImagePage();
      expect(page?.items).toHaveLength(count);
      expect(page?.nextCursor).toBe(cursor);
      expect(page?.total).toBe(answer.total);
      // Taken: neither a second render nor the list's read gets it again.
      expect(takeSettledFirstImagePage()).toBeNull();
      await readImagePage(NO_FILTERS, null, PAGE_SIZE);
      expect(backEnd.named("query_active_history")).toHaveLength(2);
    });

    it.each([
      ["a short page with more behind it", { items: rows(50), nextCursor: "c1", total: 300 }],
      ["a malformed answer", { nextCursor: null }],
    ])("leaves %s to the list's own load", async (_name, answer) => {
      backEnd.handlers.query_active_history = () => answer;
      askFirstImagePage();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(takeSettledFirstImagePage()).toBeNull();
      // The load still takes the early answer: one call in all.
      await readImagePage(NO_FILTERS, null, PAGE_SIZE).catch(() => undefined);
      expect(backEnd.named("query_active_history")).toHaveLength(1);
    });

    it("is not there once dropped", async () => {
      askFirstImagePage();
      await new Promise((resolve) => setTimeout(resolve, 0));
      dropFirstImagePage();
      expect(takeSettledFirstImagePage()).toBeNull();
    });
  });
});
