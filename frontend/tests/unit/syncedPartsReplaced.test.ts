// The window's notice of a record whose tags, favorite mark, group or pins edited here gave
// way to another device's edit made at the same time.
// The language comes from the real settings store, read from a scripted back end: with one
// module graph per worker a module mock would not reach a store another file already loaded.
import { afterAll, beforeEach, describe, expect, it } from "vitest";
import { loadSettingsOnce, resetSettingsStoreForTests } from "../../src/app-settings";
import { installFeedback, type Toast } from "../../src/feedback/toast";
import { showPartsReplaced } from "../../src/features/main-window/syncedRecords";
import { connectScriptedBackEnd } from "./scriptedBackEnd";

async function useLanguage(language: string): Promise<void> {
  const backEnd = connectScriptedBackEnd();
  backEnd.handlers.load_settings = () => ({ language });
  backEnd.handlers.get_startup_status = () => null;
  resetSettingsStoreForTests();
  await loadSettingsOnce(true);
}

let toasts: Toast[];
beforeEach(async () => {
  toasts = [];
  installFeedback((t) => toasts.push(t));
  await useLanguage("en_US");
});
afterAll(() => resetSettingsStoreForTests());

describe("a record's parts replaced by another device's edit", () => {
  it.each([
    ["en_US", ["tags"], "The tags of a record were changed on another device at the same time; that device's tags were kept."],
    ["en_US", ["favorite"], "The favorite mark of a record was changed on another device at the same time; that device's mark was kept."],
    ["en_US", ["group"], "The group of a record was changed on another device at the same time; that device's group was kept."],
    ["en_US", ["pins"], "The pins of a record were changed on another device at the same time; that device's pins were kept."],
    ["zh_CN", ["tags"], "另一台设备同时修改了一条记录的标签；已保留那台设备的标签。"],
    ["zh_CN", ["pins", "favorite"], "另一台设备同时修改了一条记录的收藏标记；已保留那台设备的收藏标记。另一台设备同时修改了一条记录的置顶；已保留那台设备的置顶。"],
  ])("says it in %s for %j", async (language, parts, text) => {
    await useLanguage(language);
    showPartsReplaced({ kind: "paste", recordId: "p1", parts });
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ kind: "warning", key: "lan-sync-parts-replaced-p1", durationMs: 0, text });
  });

  it("gives one notice per record with a sentence per part, and none without a known part", () => {
    showPartsReplaced({ kind: "ocr", recordId: "o1", parts: ["tags", "group"] });
    expect(toasts).toHaveLength(1);
    expect(toasts[0].text).toBe(
      "The group of a record was changed on another device at the same time; that device's group was kept. " +
        "The tags of a record were changed on another device at the same time; that device's tags were kept.",
    );
    for (const payload of [{ recordId: "o2", parts: [] }, { recordId: "o2", parts: ["note", "peer"] }, { parts: ["tags"] }, { recordId: "o2", parts: "tags" }, null])
      showPartsReplaced(payload);
    expect(toasts).toHaveLength(1);
  });
});
