// @vitest-environment jsdom
// The combined list after a content change: its read starts from the change itself, before
// anything is drawn, the list draws once with the answer, and no older answer replaces a newer one.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SLOW_REFRESH_MS, useContentList } from "../../src/features/content-browser/useContentList";
import { buildContentQuery } from "../../src/record-lists/listRules";
import type { ContentPage, ContentQuery } from "../../src/records";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Read {
  query: ContentQuery;
  drawnBefore: number;
  answer: (page: ContentPage) => Promise<void>;
}

function page(keys: string[], nextCursor: string | null = null): ContentPage {
  const items = keys.map((key) => ({ key, groupId: null, record: null, pinned: false }));
  return { items, nextCursor, total: keys.length, recordCount: keys.length, pinnedCount: 0, archivedCount: 0, favoriteCount: 0, availableKinds: [] };
}

const changed = () => window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["paste"] } }));
// The content revision moves in a microtask after the event.
const tick = () => Promise.resolve().then(() => undefined);

describe("the combined list after a content change", () => {
  let root: Root;
  let host: HTMLElement;
  let draws: number;
  let reads: Read[];
  let shown: ReturnType<typeof useContentList>;
  let search = 0;

  const fetchPage = (query: ContentQuery) =>
    new Promise<ContentPage>((resolve) => {
      reads.push({ query, drawnBefore: draws, answer: (answer) => act(async () => resolve(answer)) });
    });

  async function mount(first: ContentPage): Promise<void> {
    // A query of its own per test: the window's page cache outlives a test.
    const query = buildContentQuery({ scope: "history", search: `refresh ${++search}`, tagIds: [], includeArchived: false, groupsOnly: false, onlyFavorites: false });
    function List() {
      draws += 1;
      shown = useContentList(query, true, fetchPage);
      return null;
    }
    await act(async () => root.render(createElement(List)));
    expect(reads).toHaveLength(1);
    await reads[0].answer(first);
    expect(shown.items.map((i) => i.key)).toEqual(first.items.map((i) => i.key));
  }

  beforeEach(() => {
    draws = 0;
    reads = [];
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  it("starts its read before anything is drawn and draws once, with the answer", async () => {
    await mount(page(["a", "b"]));
    const drawn = draws;
    const rowA = shown.items[0];
    changed();
    await tick();
    expect(reads).toHaveLength(2);
    expect(reads[1].drawnBefore).toBe(drawn);
    expect(reads[1].query).toMatchObject({ cursor: null, limit: 50 });
    await act(async () => tick());
    expect(draws).toBe(drawn);
    await reads[1].answer(page(["c", "a", "b"]));
    expect(shown.items.map((i) => i.key)).toEqual(["c", "a", "b"]);
    expect(shown.loading).toBe(false);
    expect(draws).toBe(drawn + 1);
    // The rows that did not change keep their objects.
    expect(shown.items[1]).toBe(rowA);
    // Focus alone reads nothing.
    window.dispatchEvent(new Event("focus"));
    await tick();
    expect(reads).toHaveLength(2);
  });

  it.each([
    ["the older answer comes first", [0, 1]],
    ["the older answer comes last", [1, 0]],
  ])("two changes close together end on the newer answer: %s", async (_name, order) => {
    await mount(page(["a"]));
    changed();
    await tick();
    changed();
    await tick();
    expect(reads).toHaveLength(3);
    const answers = [page(["older", "a"]), page(["newer", "older", "a"])];
    for (const i of order) await reads[1 + i].answer(answers[i]);
    expect(shown.items.map((i) => i.key)).toEqual(["newer", "older", "a"]);
  });

  it("a refresh keeps the rows on show, says it is loading only when slow, and runs a load-more asked meanwhile", async () => {
    await mount(page(["a", "b"], "after-b"));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    changed();
    await tick();
    await act(async () => void shown.loadMore());
    expect(reads).toHaveLength(2);
    await act(async () => void vi.advanceTimersByTime(SLOW_REFRESH_MS - 1));
    expect(shown.loading).toBe(false);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(shown.loading).toBe(true);
    expect(shown.items.map((i) => i.key)).toEqual(["a", "b"]);
    await reads[1].answer(page(["c", "a", "b"], "after-b2"));
    expect(shown.loading).toBe(false);
    // The load-more asked during the refresh goes on from the refreshed answer's cursor.
    expect(reads).toHaveLength(3);
    expect(reads[2].query.cursor).toBe("after-b2");
    await reads[2].answer(page(["d"]));
    expect(shown.items.map((i) => i.key)).toEqual(["c", "a", "b", "d"]);
  });
});
