// Tags and groups in the record views: name rules, chips of a record, the strip's fit, the tag
// store's create-or-reuse over a scripted back end, group names and limits, and the group draft.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, recordingWindow, ScriptedBackEnd } from "./scriptedBackEnd";
import { translator } from "../../src/i18n/catalogue";
import {
  changedTagIds,
  chipsThatFit,
  displayOrder,
  normalizeTagName,
  pickerOrder,
  readCatalogue,
  recordChips,
  tagNameKey,
  tagNameProblem,
  type Tag,
} from "../../src/record-tags/tagRules";
import { createTag, resetTagStoreForTests, subscribeTags, subscribeUnchangedReads, tagStoreState, refreshTags } from "../../src/record-tags/tagStore";
import { batchTagRefusal } from "../../src/record-tags/TagEditors";
import { orderedMembers, railTarget } from "../../src/features/content-browser/GroupPreviewOverlay";
import { addRefusal, createRefusal, defaultGroupName, draggedSet, groupErrorText, groupNameValid, inGroupOrder, reorderedMembers, type GroupCandidate } from "../../src/grouping/groupRules";
import {
  canCommitDraft,
  commitGroupDraft,
  draftProblem,
  groupDraft,
  resetGroupDraftForTests,
  startGroupDraft,
  toggleDraftMember,
} from "../../src/grouping/groupDraft";
import { contentGroupsState, loadContentGroups, resetContentGroupsForTests, subscribeContentGroups, type ContentGroup } from "../../src/grouping/contentGroups";
import { broadcastContentChange } from "../../src/records/reads";
import { undoDeletion } from "../../src/features/history/deletion";
import { kindGroupStore, kindGroupTargets, readKindGroups, resetKindGroupsForTests } from "../../src/grouping/kindGroups";
import { groupTagChange, memberTagSelection } from "../../src/grouping/GroupCommands";
import { matchingGroups } from "../../src/grouping/AddToGroupPicker";
import { movedOrder, pinnedTooltip } from "../../src/grouping/PinnedStrip";
import { installHistoryEventRelay, SAVED_COALESCE_MS } from "../../src/features/main-window/historyEvents";

const en = translator("en_US");
const zh = translator("zh_CN");
const tag = (id: string, name: string, usageCount = 0): Tag => ({ id, name, rowVersion: 1, usageCount });

beforeEach(() => {
  recordingWindow();
});

describe("tag names", () => {
  it("normalises spacing, compares without case, and limits length in code points", () => {
    expect(normalizeTagName("  Work \t  items  ")).toBe("Work items");
    expect(tagNameKey(" WORK   Items")).toBe(tagNameKey("work items"));
    expect(tagNameProblem("   ")).toBe("tag_name_required");
    expect(tagNameProblem("a".repeat(40))).toBeNull();
    expect(tagNameProblem("a".repeat(41))).toBe("tag_name_too_long");
    // 40 characters outside the basic plane are 80 UTF-16 units and still allowed.
    expect(tagNameProblem("😀".repeat(40))).toBeNull();
    expect(zh("tag_name_too_long")).toBe("标签名称不能超过 40 个字符");
  });

  it("refuses a catalogue entry of the wrong shape, and sorts names numerically without case", () => {
    expect(() => readCatalogue([{ id: "a", name: "x", rowVersion: "1", usageCount: 0 }])).toThrow("list_tags returned an invalid tag catalog");
    expect(() => readCatalogue({})).toThrow("list_tags returned an invalid tag catalog");
    const sorted = readCatalogue([tag("3", "item 10"), tag("1", "Item 2"), tag("2", "apple")]);
    expect(sorted.map((t) => t.name)).toEqual(["apple", "Item 2", "item 10"]);
  });
});

describe("chips of a record", () => {
  const catalogue = [tag("tag_b", "beta"), tag("tag_a", "alpha")];
  const order = displayOrder(["tag_b"], catalogue);
  const settings = { order, hidden: [] as string[], keepSyncBadges: true };

  it("orders stored ids first, then system tags, then the catalogue, dropping unknown ids", () => {
    expect(displayOrder(["gone", "tag_b"], catalogue).slice(0, 3)).toEqual(["tag_b", "system:private", "system:sync"]);
    expect(order[order.length - 1]).toBe("tag_a");
  });

  it.each<[string, Parameters<typeof recordChips>[0], Partial<typeof settings>, string[]]>([
    ["a concealed private record shows only the private chip", { tagIds: ["tag_a", "system:private"], concealed: true }, {}, ["system:private"]],
    ["not even that while its review is pending", { tagIds: ["system:private"], concealed: true, privacyReviewPending: true }, {}, []],
    ["revealed, it shows all chips in display order", { tagIds: ["tag_a", "system:private", "tag_b"], concealed: false }, {}, ["tag_b", "system:private", "tag_a"]],
    ["a transfer badge wins over the sync badge", { tagIds: [], concealed: false, lanTransferReceived: true, lanSyncReceived: true }, {}, ["system:transfer"]],
    ["the sync badge follows its own setting, not the hidden list", { tagIds: [], concealed: false, lanSyncReceived: true }, { keepSyncBadges: false }, []],
    ["hidden tags are left out", { tagIds: ["tag_a", "tag_b"], concealed: false, clipboardCollected: true }, { hidden: ["tag_a", "system:clipboard"] }, ["tag_b"]],
    ["the archive tag is left out inside archive views", { tagIds: ["system:archive", "tag_a"], concealed: false, inArchiveView: true }, {}, ["tag_a"]],
    ["a changed file adds its badge", { tagIds: [], concealed: false, fileChanged: true }, {}, ["system:file-changed"]],
  ])("%s", (_name, input, patch, chips) => {
    expect(recordChips(input, { ...settings, ...patch })).toEqual(chips);
  });

  it.each<[string, number[], number, number | undefined, number]>([
    ["all fit without a +N button", [40, 40, 40], 128, undefined, 3],
    ["room is kept for +N when some are left", [40, 40, 40], 120, undefined, 1],
    ["a maximum count is kept", [10, 10, 10], 500, 2, 2],
    ["nothing fits a tiny width", [40], 20, undefined, 0],
  ])("strip fit: %s", (_name, widths, available, max, count) => {
    expect(chipsThatFit(widths, available, 4, 36, max)).toBe(count);
  });

  it("puts chosen and partly chosen tags first in the picker, then by usage with system tags at 0", () => {
    const tags = [tag("system:private", "Private", 99), tag("tag_a", "a", 1), tag("tag_b", "b", 9), tag("tag_c", "c", 5)];
    const order = pickerOrder(tags, (id) => (id === "tag_a" ? "some" : "none"));
    expect(order).toEqual(["tag_a", "tag_b", "tag_c", "system:private"]);
  });

  it.each<[string, string[], string[], "set" | "add" | "remove", string[]]>([
    ["set: the symmetric difference", ["a", "b"], ["b", "c"], "set", ["a", "c"]],
    ["add: only ids not present", ["a"], ["a", "c"], "add", ["c"]],
    ["remove: only ids present", ["a"], ["a", "c"], "remove", ["a"]],
  ])("tag write change: %s", (_name, before, after, action, changed) => {
    expect(changedTagIds(before, after, action).sort()).toEqual(changed);
  });

  it("disables the batch tag action above 200 records with the limit text", () => {
    expect(batchTagRefusal(200, zh)).toBeNull();
    expect(batchTagRefusal(201, zh)).toBe("单次最多可编辑 200 条记录的标签");
  });
});

describe("tag store", () => {
  let backEnd: ScriptedBackEnd;
  let catalogue: Tag[];
  beforeEach(() => {
    backEnd = connectScriptedBackEnd();
    resetTagStoreForTests();
    catalogue = [tag("tag_1", "Work")];
    backEnd.handlers.list_tags = () => catalogue;
    backEnd.handlers.create_tag = (args) => {
      const created = tag(`tag_${catalogue.length + 1}`, String(args.name));
      catalogue.push(created);
      return created;
    };
  });

  it("creates with the normalised name and merges the answer", async () => {
    const created = await createTag("  Road   trip ");
    expect(backEnd.named("create_tag")[0].args).toEqual({ name: "Road trip" });
    expect(created.name).toBe("Road trip");
    expect(tagStoreState().byId.get(created.id)?.name).toBe("Road trip");
  });

  it("takes the tag from a reload when the answer is not a tag, and fails when none has the name", async () => {
    backEnd.handlers.create_tag = (args) => {
      catalogue.push(tag("tag_9", String(args.name)));
      return null;
    };
    expect((await createTag("Later")).id).toBe("tag_9");
    backEnd.handlers.create_tag = () => null;
    await expect(createTag("Nowhere")).rejects.toThrow("create_tag returned no tag");
  });

  it("refuses an empty or too long name without a call", async () => {
    await expect(createTag("   ")).rejects.toThrow("tag_name_required");
    await expect(createTag("x".repeat(41))).rejects.toThrow("tag_name_too_long");
    expect(backEnd.named("create_tag")).toHaveLength(0);
  });

  it("lets only the newest load change the catalogue", async () => {
    let release: (v: unknown) => void = () => {};
    backEnd.handlers.list_tags = () => new Promise((resolve) => (release = resolve));
    const first = refreshTags();
    backEnd.handlers.list_tags = () => [tag("tag_new", "Newest")];
    await refreshTags();
    release([tag("tag_old", "Old")]);
    await first;
    expect(tagStoreState().tags.map((t) => t.id)).toEqual(["tag_new"]);
  });

  it("reads the catalogue again after collected records unless their save said it gave no tag and archived nothing", async () => {
    const stopRelay = installHistoryEventRelay();
    const stop = subscribeTags(() => undefined);
    await refreshTags();
    const saved = (tagsUnchanged?: boolean) =>
      backEnd.emit("clipboard-collection-saved", { kind: "paste", count: 1, ...(tagsUnchanged === undefined ? {} : { tagsUnchanged }) });
    const cases: Array<[string, () => void, number]> = [
      ["a text collected without a tag", () => saved(true), 0],
      ["a burst of such texts", () => [1, 2, 3].forEach(() => saved(true)), 0],
      ["a text given its program's tag, within a burst", () => [true, undefined, true].forEach(saved), 1],
      ["a save from a road that does not say", () => saved(), 1],
      ["a record received from the group", () => window.dispatchEvent(new CustomEvent("tessmark:lan-sync-history-changed", { detail: {} })), 1],
    ];
    for (const [name, happen, reads] of cases) {
      const before = backEnd.named("list_tags").length;
      happen();
      await new Promise((resolve) => setTimeout(resolve, SAVED_COALESCE_MS + 20));
      expect(backEnd.named("list_tags").length - before, name).toBe(reads);
    }
    stop();
    stopRelay();
  });

  it("draws nothing again for a reload that finds the catalogue as shown, and once for each change", async () => {
    let notified = 0;
    let unchanged = 0;
    const stop = subscribeTags(() => (notified += 1));
    // The scope's tag availability asks again on an unchanged read, as it does on a new revision.
    const stopUnchanged = subscribeUnchangedReads(() => (unchanged += 1));
    await refreshTags();
    const shown = tagStoreState();
    expect(shown.loaded).toBe(true);
    notified = 0;
    const cases: Array<[string, Tag[], number]> = [
      ["the same answer", [tag("tag_1", "Work")], 0],
      ["a count moved", [tag("tag_1", "Work", 1)], 1],
      ["the same again", [tag("tag_1", "Work", 1)], 0],
      ["renamed", [tag("tag_1", "Play", 1)], 1],
      ["a newer row version", [{ ...tag("tag_1", "Play", 1), rowVersion: 2 }], 1],
      ["a tag added", [{ ...tag("tag_1", "Play", 1), rowVersion: 2 }, tag("tag_2", "Zoo")], 1],
      ["a tag gone", [tag("tag_2", "Zoo")], 1],
    ];
    for (const [name, answer, draws] of cases) {
      const before = tagStoreState();
      catalogue = answer;
      notified = 0;
      unchanged = 0;
      await refreshTags();
      expect(notified, name).toBe(draws);
      expect(unchanged, name).toBe(1 - draws);
      if (draws === 0) expect(tagStoreState(), name).toBe(before);
      expect(tagStoreState().tags, name).toEqual(answer);
    }
    // A failed reload is shown, and the next one that succeeds clears it even with the same list.
    backEnd.handlers.list_tags = () => Promise.reject(new Error("store busy"));
    await expect(refreshTags()).rejects.toThrow("store busy");
    expect(tagStoreState().error).toBe("store busy");
    backEnd.handlers.list_tags = () => catalogue;
    await refreshTags();
    expect(tagStoreState().error).toBeNull();
    expect(tagStoreState().tags).toEqual(catalogue);
    stop();
    stopUnchanged();
  });
});

describe("groups", () => {
  it("names a new group with the first free number from the group count plus one", () => {
    expect(defaultGroupName([en("image_group_default_name", 1), en("image_group_default_name", 3)], en)).toBe("Group 4");
    expect(defaultGroupName([], zh)).toBe("组合1");
    expect(defaultGroupName(["Trip", "组合3"], zh)).toBe("组合4");
  });

  it("accepts group names of 1 to 80 characters after trimming", () => {
    expect(groupNameValid("  ")).toBe(false);
    expect(groupNameValid("x".repeat(80))).toBe(true);
    expect(groupNameValid("x".repeat(81))).toBe(false);
  });

  const candidate = (id: string, patch: Partial<GroupCandidate> = {}): GroupCandidate => ({ reference: { kind: "paste", id }, grouped: false, listed: true, ...patch });

  it.each<[string, GroupCandidate[], boolean, ReturnType<typeof createRefusal>]>([
    ["two free records", [candidate("a"), candidate("b")], true, null],
    ["groups not loaded", [candidate("a"), candidate("b")], false, "not_loaded"],
    ["one record", [candidate("a")], true, "too_few"],
    ["a grouped record", [candidate("a"), candidate("b", { grouped: true })], true, "already_grouped"],
    ["an image without a file", [candidate("a"), { reference: { kind: "ocr", id: "i" }, grouped: false, hasImageFile: false }], true, "missing_image"],
  ])("create from a selection: %s", (_name, candidates, ready, refusal) => {
    expect(createRefusal(candidates, ready)).toBe(refusal);
  });

  it("checks a drop in order: busy, unknown group, unavailable, grouped, then the limit", () => {
    const two = [candidate("a"), candidate("b")];
    expect(addRefusal(two, { memberCount: 999 }, true)).toBe("busy");
    expect(addRefusal(two, null, false)).toBe("unknown_group");
    expect(addRefusal([candidate("a", { listed: false })], { memberCount: 1 }, false)).toBe("unavailable");
    expect(addRefusal([], { memberCount: 1 }, false)).toBe("unavailable");
    expect(addRefusal([candidate("a", { grouped: true })], { memberCount: 1 }, false)).toBe("already_grouped");
    expect(addRefusal(two, { memberCount: 999 }, false)).toBe("limit");
    expect(addRefusal(two, { memberCount: 998 }, false)).toBeNull();
    expect(zh("image_group_drop_limit")).toBe("加入后超过组合的 1000 项上限");
  });

  it("drags the whole selection only when the grabbed record is in it", () => {
    const sel = [{ kind: "ocr" as const, id: "1" }, { kind: "paste" as const, id: "2" }];
    expect(draggedSet({ kind: "paste", id: "2" }, sel)).toEqual(sel);
    expect(draggedSet({ kind: "paste", id: "9" }, sel)).toEqual([{ kind: "paste", id: "9" }]);
  });

  it("finds groups by NFKC-normalised, trimmed, lower-cased names", () => {
    const list = [{ name: "Ｔｒｉｐ 2026" }, { name: "Work" }];
    expect(matchingGroups(list, "  trip ")).toEqual([list[0]]);
    expect(matchingGroups(list, "")).toEqual(list);
  });

  it("shows the first group code's text, else the generic failure", () => {
    expect(groupErrorText("invalid data: image_group_members_changed", zh)).toBe("组合成员已变化，请刷新后重试");
    expect(groupErrorText(new Error("disk I/O error"), zh)).toBe("组合保存失败，请重试");
  });
});

describe("group preview", () => {
  it("moves on the rail by one, by a page and to the ends, stopping at both ends", () => {
    const cases: Array<[string, number, number | null]> = [
      ["ArrowLeft", 0, 0],
      ["ArrowRight", 4, 5],
      ["ArrowRight", 9, 9],
      ["PageDown", 4, 7],
      ["PageDown", 8, 9],
      ["PageUp", 2, 0],
      ["Home", 6, 0],
      ["End", 1, 9],
      ["Enter", 3, null],
    ];
    for (const [key, at, expected] of cases) expect([key, at, railTarget(key, at, 10, 3)]).toEqual([key, at, expected]);
    // A rail too narrow for a whole thumbnail still pages by one.
    expect(railTarget("PageDown", 2, 10, 0)).toBe(3);
    expect(railTarget("ArrowRight", 0, 0, 3)).toBeNull();
  });

  it("moves a member to its target's place, after it from before and before it from after", () => {
    const ref = (id: string) => ({ kind: "paste" as const, id });
    const members = ["a", "b", "c", "d"].map(ref);
    const ids = (list: ReturnType<typeof reorderedMembers>) => list?.map((m) => m.id).join("") ?? null;
    expect(ids(reorderedMembers(members, ref("b"), ref("c")))).toBe("acbd");
    expect(ids(reorderedMembers(members, ref("c"), ref("b")))).toBe("acbd");
    // A filtered view's neighbour may stand further away: the members between keep their order.
    expect(ids(reorderedMembers(members, ref("a"), ref("d")))).toBe("bcda");
    expect(ids(reorderedMembers(members, ref("d"), ref("a")))).toBe("dabc");
    expect(reorderedMembers(members, ref("a"), ref("a"))).toBeNull();
    expect(reorderedMembers(members, ref("x"), ref("a"))).toBeNull();
    expect(reorderedMembers(members, { kind: "ocr", id: "a" }, ref("b"))).toBeNull();
    // A page answer's members, newest first, are shown in group order; strangers go last.
    expect(inGroupOrder([ref("x"), ref("d"), ref("b"), ref("y")], members).map((m) => m.id).join("")).toBe("bdxy");
  });

  it("lists the members in group order and leaves out those the answer lacks", () => {
    const item = (kind: "ocr" | "paste" | "path_ref", id: string) => ({ reference: { kind, id }, record: {} });
    const group = { id: "g", name: "G", revision: "1", favoriteCount: 0, createdAtMs: null, members: [{ kind: "paste" as const, id: "b" }, { kind: "ocr" as const, id: "a" }, { kind: "ocr" as const, id: "gone" }] };
    const ordered = orderedMembers(group, [item("ocr", "a"), item("paste", "b"), item("paste", "a")]);
    expect(ordered.map((m) => `${m.reference.kind}:${m.reference.id}`)).toEqual(["paste:b", "ocr:a"]);
  });
});

describe("group store reloads", () => {
  let backEnd: ScriptedBackEnd;
  const member = (id: string) => ({ kind: "paste" as const, id });
  const stored: ContentGroup[] = [{ id: "g1", name: "Trip", revision: "r1", members: [member("m1"), member("m2")], favoriteCount: 0, createdAtMs: 1 }];
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  const send = (type: string, detail: unknown) => window.dispatchEvent(new CustomEvent(type, { detail }));
  let unsubscribe = () => {};

  beforeEach(async () => {
    backEnd = connectScriptedBackEnd();
    resetContentGroupsForTests();
    backEnd.handlers.query_content_groups = () => JSON.parse(JSON.stringify(stored));
    unsubscribe = subscribeContentGroups(() => undefined);
    await loadContentGroups();
    backEnd.calls = [];
  });
  afterEach(() => unsubscribe());

  it.each<[string, string, unknown, number]>([
    ["records collected in the background", "tessmark:history-data-changed", { kinds: ["paste"], added: 0, background: true, groupsUnchanged: true }, 0],
    ["a record collected again", "tessmark:image-group-records-changed", { kind: "paste", groupsUnchanged: true }, 0],
    ["a pasted text edited", "tessmark:paste-text-changed", { record: { id: "m1" } }, 0],
    ["a favourite outside every group", "tessmark:paste-favorite-changed", { id: "loose", favoritedAt: 5 }, 0],
    ["a favourite of a member", "tessmark:paste-favorite-changed", { id: "m2", favoritedAt: 5 }, 1],
    ["an image outside every group edited", "tessmark:history-data-changed", { upserted: [{ id: "loose" }], removedIds: [] }, 0],
    ["a member deleted", "tessmark:history-data-changed", { upserted: [], removedIds: ["m1"] }, 1],
    ["a deleted member restored", "tessmark:history-data-changed", { upserted: [{ id: "m3" }], removedIds: [], groupsMayChange: true }, 1],
    ["records changed, nothing said of groups", "tessmark:content-changed", { kinds: ["paste"] }, 1],
    ["a group changed in a kind's list", "tessmark:image-group-records-changed", { kind: "ocr" }, 1],
    ["a sync", "tessmark:lan-sync-history-changed", { receivedPasteIds: ["x"] }, 1],
    ["records cleaned up", "tessmark:clipboard-collection-cleaned", { removedIds: { paste: ["m1"] } }, 1],
    ["the assistant's edit", "tessmark:ai-workspace-changed", null, 1],
  ])("%s: %i reads", async (_name, type, detail, reads) => {
    send(type, detail);
    await settle();
    expect(backEnd.named("query_content_groups")).toHaveLength(reads);
  });

  it("undoing a delete reads the groups again, though the restored records are no longer members", async () => {
    backEnd.handlers.undo_history_delete = () => ({ upserted: [{ id: "m3" }], removedIds: [] });
    await undoDeletion("token");
    await settle();
    expect(backEnd.named("query_content_groups")).toHaveLength(1);
  });

  it("a burst of collected records reads nothing while a group change still reads once, and an unchanged answer keeps the list", async () => {
    const before = contentGroupsState().groups;
    for (let i = 0; i < 20; i++) {
      send("tessmark:history-data-changed", { kinds: ["paste"], added: 0, background: true, groupsUnchanged: true });
      broadcastContentChange([member(`new-${i}`)], { groupsUnchanged: true });
    }
    await settle();
    expect(backEnd.named("query_content_groups")).toHaveLength(0);
    broadcastContentChange([member("m1")]);
    await settle();
    expect(backEnd.named("query_content_groups")).toHaveLength(1);
    expect(contentGroupsState().groups).toBe(before);
  });
});

describe("group draft", () => {
  let backEnd: ScriptedBackEnd;
  let groups: ContentGroup[];
  const ref = (kind: "ocr" | "paste" | "path_ref", id: string) => ({ kind, id });
  const loaded = (list: ContentGroup[]) => ({ loaded: true, error: null, groups: list });
  const group = (id: string, size: number): ContentGroup => ({
    id,
    name: id,
    revision: "r1",
    members: Array.from({ length: size }, (_, i) => ref("ocr", `${id}-${i}`)),
    favoriteCount: 0,
    createdAtMs: null,
  });

  beforeEach(() => {
    backEnd = connectScriptedBackEnd();
    resetGroupDraftForTests();
    resetContentGroupsForTests();
    groups = [];
    backEnd.handlers.query_content_groups = () => groups;
    backEnd.handlers.get_content_records = (args) => (args.references as Array<{ kind: string; id: string }>).map((reference) => ({ reference, record: {} }));
    backEnd.handlers.mutate_content_group = (args) => {
      const m = args.mutation as { action: string; name: string; members: Array<{ kind: "ocr" | "paste" | "path_ref"; id: string }>; groupId: string };
      if (m.action === "create") {
        groups.push({ id: "g-new", name: m.name, revision: "r1", members: m.members, favoriteCount: 0, createdAtMs: 1 });
        return { groups, groupId: "g-new" };
      }
      const g = groups.find((x) => x.id === m.groupId)!;
      g.members.push(...m.members);
      return { groups };
    };
  });

  it("needs two members to create a group, one to add to a group", () => {
    startGroupDraft();
    toggleDraftMember(ref("paste", "p1"));
    expect(canCommitDraft(groupDraft(), loaded([]))).toBe(false);
    toggleDraftMember(ref("ocr", "o1"));
    expect(canCommitDraft(groupDraft(), loaded([]))).toBe(true);
    startGroupDraft({ targetGroupId: "g1", members: [ref("paste", "p1")] });
    expect(canCommitDraft(groupDraft(), loaded([group("g1", 3)]))).toBe(true);
  });

  it("names the room left when the target group would overflow", () => {
    startGroupDraft({ targetGroupId: "g1", members: [1, 2, 3, 4, 5].map((n) => ref("paste", `p${n}`)) });
    expect(draftProblem(groupDraft(), loaded([group("g1", 998)]))).toEqual({ kind: "limit", room: 2 });
    expect(zh("content_group_draft_limit", 2)).toBe("本次最多可选择 2 项，请取消部分勾选。");
    expect(draftProblem(groupDraft(), loaded([]))).toEqual({ kind: "target_missing" });
  });

  it("blocks members of other groups and a failed group read", () => {
    startGroupDraft({ members: [ref("ocr", "g1-0"), ref("paste", "p")] });
    expect(draftProblem(groupDraft(), loaded([group("g1", 2)]))).toEqual({ kind: "grouped" });
    expect(draftProblem(groupDraft(), { loaded: false, error: "boom", groups: [] })).toEqual({ kind: "groups_failed" });
  });

  it("creates one group of members of two kinds and ends the draft", async () => {
    startGroupDraft({ members: [ref("paste", "p1"), ref("path_ref", "f1")] });
    const outcome = await commitGroupDraft(en);
    expect(outcome).toEqual({ status: "done", groupId: "g-new", created: true });
    const sent = backEnd.named("mutate_content_group")[0].args.mutation as { action: string; name: string; members: unknown };
    expect(sent).toEqual({ action: "create", name: "Group 1", members: [ref("paste", "p1"), ref("path_ref", "f1")] });
    expect(groupDraft().open).toBe(false);
  });

  it("removes members that no longer exist and writes nothing", async () => {
    backEnd.handlers.get_content_records = () => [{ reference: ref("paste", "p1"), record: {} }];
    startGroupDraft({ members: [ref("paste", "p1"), ref("paste", "gone"), ref("ocr", "o1")] });
    expect(await commitGroupDraft(en)).toEqual({ status: "pruned" });
    expect(groupDraft().members).toEqual([ref("paste", "p1")]);
    expect(groupDraft().open).toBe(true);
    expect(backEnd.named("mutate_content_group")).toHaveLength(0);
  });

  it("adds to an existing group with its revision", async () => {
    groups = [group("g1", 2)];
    startGroupDraft({ targetGroupId: "g1", members: [ref("paste", "p1")] });
    expect((await commitGroupDraft(en)).status).toBe("done");
    expect(backEnd.named("mutate_content_group")[0].args.mutation).toEqual({ action: "add", groupId: "g1", revision: "r1", members: [ref("paste", "p1")] });
  });
});

describe("group tags and the pinned strip", () => {
  it("marks tags on all members as chosen, on some as partly chosen, and sends only whole-group changes", () => {
    const before = memberTagSelection([["a", "b"], ["a"], ["a", "c"]]);
    expect(["a", "b", "z"].map(before)).toEqual(["all", "some", "none"]);
    const change = groupTagChange(before, new Map([["a", true], ["b", true], ["c", false], ["z", false]]));
    expect(change).toEqual({ addTagIds: ["b"], removeTagIds: ["c"] });
  });

  it("cuts tooltips to 180 characters and moves pins one place at a time", () => {
    expect(pinnedTooltip("x".repeat(180))).toBe("x".repeat(180));
    expect(pinnedTooltip("😀".repeat(181))).toBe(`${"😀".repeat(180)}…`);
    expect(movedOrder(["a", "b", "c"], "b", -1)).toEqual(["b", "a", "c"]);
    expect(movedOrder(["a", "b", "c"], "c", 1)).toEqual(["a", "b", "c"]);
  });
});

describe("per-kind groups", () => {
  const groups = [{ id: "g1", name: "Trip", recordIds: ["a", "b"], createdAtMs: 1, favoriteCount: 0 }];

  it("refuses an answer without string record ids", () => {
    expect(() => readKindGroups([{ id: "g", name: "n", recordIds: [1] }])).toThrow("image_group_load_failed");
    expect(readKindGroups(groups)[0].recordIds).toEqual(["a", "b"]);
  });

  it.each<[string, Parameters<typeof kindGroupTargets>[1], unknown[]]>([
    ["a rename to the same name touches nothing", { action: "rename", groupId: "g1", name: "Trip" }, []],
    ["a reorder into the same order touches nothing", { action: "reorder", groupId: "g1", recordIds: ["a", "b"] }, []],
    ["a real reorder touches the members' group", { action: "reorder", groupId: "g1", recordIds: ["b", "a"] }, [{ kind: "paste", recordIds: ["a", "b"], fields: ["group"] }]],
    ["adding touches old and new members", { action: "add", groupId: "g1", recordIds: ["c"] }, [{ kind: "paste", recordIds: ["a", "b", "c"], fields: ["group"] }]],
    ["favorite touches the members' favorite", { action: "favorite", groupId: "g1", favorite: true }, [{ kind: "paste", recordIds: ["a", "b"], fields: ["favorite"], favorite: true }]],
  ])("targets: %s", (_name, mutation, targets) => {
    expect(kindGroupTargets("paste", mutation, groups)).toEqual(targets);
  });

  it("refuses a second change while one runs", async () => {
    const backEnd = connectScriptedBackEnd();
    resetKindGroupsForTests();
    let release: (v: unknown) => void = () => {};
    backEnd.handlers.mutate_record_group = () => new Promise((resolve) => (release = resolve));
    backEnd.handlers.query_record_groups = () => groups;
    const store = kindGroupStore("paste");
    const first = store.mutate({ action: "rename", groupId: "g1", name: "New" }, en);
    await expect(store.mutate({ action: "dissolve", groupId: "g1" }, en)).rejects.toThrow("image_group_busy");
    release({ groups: [{ ...groups[0], name: "New" }], deferredImageCount: null });
    expect((await first).groups[0].name).toBe("New");
    expect(backEnd.named("mutate_record_group")[0].args).toMatchObject({ kind: "paste", mutation: { action: "rename", groupId: "g1", name: "New" } });
  });
});
