// The language tables load on demand: a window shows a loaded language's texts until the one it
// wants is in, never a key (the switch in the settings is in settingsStore.test.ts).
import { afterEach, describe, expect, it } from "vitest";
import { hasLanguageTable, languageTablesLoaded, LANGUAGES, loadLanguageTable, onLanguageTableLoaded, replaceLanguageTables, translate } from "../../src/i18n/catalogue";
import { shownLanguage } from "../../src/i18n/shownLanguage";

let restore: (() => void) | null = null;
const unreadable = () => Promise.reject(new Error("chunk missing"));

afterEach(async () => {
  restore?.();
  restore = null;
  await Promise.all(LANGUAGES.map((language) => loadLanguageTable(language)));
});

describe("tables loaded on demand", () => {
  it("stands in with a loaded language until the wanted table is in, then tells the views", async () => {
    restore = replaceLanguageTables({});
    expect(LANGUAGES.some((language) => hasLanguageTable(language))).toBe(false);
    // Before any table: the registry's own messages, which need none.
    expect(translate("en_US", "main_window_failed")).toBe("Tessmark could not display the main window");

    await loadLanguageTable("zh_CN");
    expect(hasLanguageTable("en_US")).toBe(false);
    expect(translate("en_US", "lazy_load_failed")).toBe("功能模块加载失败");
    expect(shownLanguage("en_US", null)).toBe("zh_CN");

    let told = 0;
    const stop = onLanguageTableLoaded(() => (told += 1));
    const before = languageTablesLoaded();
    const twice = [loadLanguageTable("en-us"), loadLanguageTable("en_US")];
    await Promise.all(twice);
    stop();
    expect(told).toBe(1);
    expect(languageTablesLoaded()).toBe(before + 1);
    expect(translate("en_US", "lazy_load_failed")).toBe("Feature module failed to load");
    expect(translate("en_US", "main_window_failed")).toBe("Tessmark could not display the main window");
    expect(shownLanguage("en_US", "zh_CN")).toBe("en_US");
  });

  it("keeps the shown language when a table does not load, and loads it on a later try", async () => {
    restore = replaceLanguageTables({ en_US: unreadable });
    await loadLanguageTable("zh_CN");
    await expect(loadLanguageTable("en_US")).rejects.toThrow("chunk missing");
    expect(hasLanguageTable("en_US")).toBe(false);
    const cases: Array<[unknown, "zh_CN" | "en_US" | null, string]> = [
      ["en_US", "zh_CN", "zh_CN"],
      ["en_US", null, "zh_CN"],
      ["zh_CN", "en_US", "zh_CN"],
      ["nonsense", null, "zh_CN"],
    ];
    for (const [wanted, previous, shown] of cases) expect(shownLanguage(wanted, previous), `${String(wanted)} after ${previous}`).toBe(shown);
    restore();
    restore = replaceLanguageTables({});
    await loadLanguageTable("en_US");
    expect(shownLanguage("en_US", "zh_CN")).toBe("en_US");
  });
});
