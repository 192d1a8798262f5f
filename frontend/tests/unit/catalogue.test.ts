// The language tables against the fixed key list, and the catalogue's look-up rules.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { formatText, languageDirection, languageLocale, ownTable, registry, resolveLanguage, translate, type MessageKey } from "../../src/i18n/catalogue";

const keyList = readFileSync(new URL("../../src/i18n/message-keys.txt", import.meta.url), "utf8").split("\n").filter(Boolean);
const placeholders = (text: string) => [...new Set(text.match(/\{\d+\}/g) ?? [])].sort();

describe("language tables", () => {
  it("hold exactly the listed keys in both languages, disjoint from the native messages", () => {
    // No duplicates, and not a truncated list; the exact count moves with every new text.
    expect(keyList.length).toBeGreaterThan(4900);
    expect(new Set(keyList).size).toBe(keyList.length);
    for (const language of ["zh_CN", "en_US"] as const) {
      const table = ownTable(language);
      expect(Object.keys(table).sort()).toEqual([...keyList].sort());
      for (const key of keyList) expect(typeof table[key] === "string" && table[key].length > 0, `${language} ${key}`).toBe(true);
      const native = Object.keys(registry.languages[language].nativeMessages);
      expect(native).toHaveLength(61);
      expect(native.filter((key) => key in table)).toEqual([]);
    }
  });

  it("use the same placeholders in both languages", () => {
    const zh = ownTable("zh_CN");
    const en = ownTable("en_US");
    const differing = keyList.filter((key) => placeholders(zh[key]).join() !== placeholders(en[key]).join());
    expect(differing).toEqual([]);
    for (const key of Object.keys(registry.languages.zh_CN.nativeMessages)) {
      expect(placeholders(registry.languages.zh_CN.nativeMessages[key])).toEqual(placeholders(registry.languages.en_US.nativeMessages[key]));
    }
  });

  it("say more in descriptions, help texts and hints than their key's own words", () => {
    // Words of a key ("settings_auto_ocr_paste_desc" → settings, auto, ocr, paste, desc) and of a text.
    // Short forms in keys count as the words they stand for; a help text may begin with "About".
    const LONG: Record<string, string[]> = {
      ref: ["reference"], max: ["maximum"], min: ["minimum"], auto: ["automatic", "automatically"], inapp: ["in", "app"],
      topbar: ["top", "bar"], dedup: ["deduplication"], dir: ["directory", "folder"], config: ["configuration"], diag: ["diagnostics"],
    };
    const keyWords = (key: string) => {
      const words = key.replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase().match(/[a-z]+|[0-9]+/g) ?? [];
      return new Set([...words, ...words.flatMap((word) => LONG[word] ?? []), ...(key.endsWith("_help") ? ["about"] : [])]);
    };
    const textWords = (text: string) => (text.toLowerCase().match(/[a-z0-9]+/g) ?? []).filter((word) => !/^\d+$/.test(word));
    const restates = (key: string, text: string) => {
      const own = keyWords(key);
      const words = textWords(text);
      return words.length > 0 && words.every((w) => own.has(w) || (w.endsWith("s") && own.has(w.slice(0, -1))) || own.has(`${w}s`));
    };
    const DESCRIPTIVE = /_(desc|description|help|hint|aria|detail|tip|tooltip|summary|body|note|explain)$/;
    // Controls whose accessible name is exactly their key's words.
    const kept = new Set([
      "history_clear_all_filters_aria", "history_menu_note", "pdf_open_error_detail", "record_pinned_item_aria",
      "tag_delete_aria", "tag_new_name_aria", "tag_private_aria", "tag_rename_aria", "tag_search_aria",
    ]);
    const en = ownTable("en_US");
    const zh = ownTable("zh_CN");
    // In the LAN and annotator tables a descriptive word anywhere in the key counts too
    // ("annotator_hint_pen", "lan_diag_summary_partial", "lan_sync_members_help_label").
    const DESCRIPTIVE_WORD = /(^|_)(desc|description|help|hint|intro|explanation|details|tip|tooltip|summary)(_|$)/;
    const descriptive = (key: string) => DESCRIPTIVE.test(key) || (/^(lan_|annotat)/.test(key) && DESCRIPTIVE_WORD.test(key));
    const restating = keyList.filter((key) => descriptive(key) && !kept.has(key) && restates(key, en[key]));
    expect(restating).toEqual([]);
    expect(descriptive("annotator_hint_arrow") && restates("annotator_hint_arrow", "Hint arrow")).toBe(true);
    expect(descriptive("lan_diag_summary_partial") && restates("lan_diag_summary_partial", "Summary partial")).toBe(true);
    expect(descriptive("lan_sync_members_help_label") && restates("lan_sync_members_help_label", "Members help")).toBe(true);
    // The check itself: a text made of its key's words is caught, a sentence is not.
    expect(restates("settings_auto_ocr_paste_desc", "Auto OCR paste.")).toBe(true);
    expect(restates("lan_sync_content_files_hint", "Files.")).toBe(true);
    expect(restates("path_ref_manual_hint", "Path reference manual.")).toBe(true);
    expect(restates("paste_versions_help", "About paste versions")).toBe(true);
    expect(restates("settings_auto_ocr_paste_desc", "Recognize text in images you paste")).toBe(false);
    // An English text is English, and bold markers pair up alike in both languages.
    expect(keyList.filter((key) => /[\u4e00-\u9fff]/.test(en[key]))).toEqual([]);
    const bold = (text: string) => (text.match(/\*\*/g) ?? []).length;
    expect(keyList.filter((key) => bold(en[key]) % 2 !== 0 || bold(en[key]) !== bold(zh[key]))).toEqual([]);
  });

  it("quote the texts the views fix", () => {
    const cases: Array<[MessageKey, string, string]> = [
      ["main_window_failed", "Tessmark 界面出现错误", "Tessmark could not display the main window"],
      ["reload_interface", "重新加载界面", "Reload interface"],
      ["main_window_failed_hint", "可以重新加载界面，或打开日志目录排查原因。", "Reload the interface or open the log folder for more information."],
      ["open_log_directory", "打开日志目录", "Open log folder"],
      ["hide_to_tray", "隐藏到托盘", "Hide to tray"],
      ["diagnostics_open_folder_failed", "无法打开日志目录", "Could not open the log folder"],
      ["msg_window_hide_failed", "无法将窗口隐藏到托盘，请稍后重试。", "Could not hide the window to the tray. Please try again."],
      ["list_separator", "、", ", "],
      ["msg_export_failed", "导出失败: {0}", "Export failed: {0}"],
      ["tag_delete_confirm_title", "删除标签“{0}”？", "Delete tag “{0}”?"],
      ["lazy_load_failed", "功能模块加载失败", "Feature module failed to load"],
      ["lan_sync_copy_paths_failed", "内容已接收，但复制文件路径失败", "Received, but copying the file paths failed"],
      ["lan_live_copied_text", "已复制收到的文本到剪贴板", "Copied the received text to the clipboard"],
      ["lan_live_copy_text_failed", "已接收文本，但复制到剪贴板失败", "Text received, but copying it to the clipboard failed"],
      ["lan_live_copy_files_failed", "文件已接收，但复制路径到剪贴板失败", "Files received, but copying their paths to the clipboard failed"],
    ];
    for (const [key, zh, en] of cases) {
      expect(translate("zh_CN", key)).toBe(zh);
      expect(translate("en_US", key)).toBe(en);
    }
    // The received-items notices with their counts and names.
    expect(translate("zh_CN", "lan_sync_copy_paths_done", 3)).toBe("已复制收到的 3 条本机文件路径");
    expect(translate("en_US", "lan_sync_copy_paths_done", 3)).toBe("Copied 3 received file paths to the clipboard");
    expect(translate("en_US", "lan_sync_copy_paths_done", 1)).toBe("Copied 1 received file path to the clipboard");
    expect(translate("zh_CN", "lan_live_copied_file", "a.txt")).toBe("已复制接收文件「a.txt」的本机路径到剪贴板");
    expect(translate("zh_CN", "lan_live_copied_files", 2)).toBe("已复制接收文件的 2 条本机路径到剪贴板（每行一条）");
  });
});

describe("look-up", () => {
  it("resolves language values by key, locale and alias, else zh_CN", () => {
    const cases: Array<[unknown, string]> = [
      ["en", "en_US"], ["EN_us", "en_US"], ["en-US", "en_US"], ["en_US", "en_US"], [" zh-cn ", "zh_CN"],
      ["ZH", "zh_CN"], ["fr", "zh_CN"], ["en-GB", "zh_CN"], [42, "zh_CN"], [null, "zh_CN"],
    ];
    for (const [value, expected] of cases) expect(resolveLanguage(value), String(value)).toBe(expected);
    expect(languageLocale("en")).toBe("en-US");
    expect(languageDirection("zh_CN")).toBe("ltr");
  });

  it("give every count its plural form in both languages", () => {
    // A plural form names a placeholder the text fills, and no English count goes without one.
    const bare = /\{\d+\} (records|lines|days|changes|items|files|pages|operations|events|versions|matches)\b/;
    for (const key of keyList) {
      for (const [, index] of ownTable("en_US")[key].matchAll(/\{(\d+):[^{}|]*\|[^{}]*\}/g))
        expect(placeholders(ownTable("en_US")[key]), key).toContain(`{${index}}`);
      expect(bare.test(ownTable("en_US")[key]), key).toBe(false);
    }
    const cases: Array<[MessageKey, unknown[], string, string]> = [
      ["archive_count", [1], "1 record", "共 1 条"],
      ["archive_count", [0], "0 records", "共 0 条"],
      ["text_line_count", [1], "1 line", "1 行"],
      ["ai_history_undone_count", [1], "Undid 1 change", "已撤销 1 项改动"],
      ["stats_heatmap_summary", [2, 1], "2 records · active on 1 day", ""],
      ["pdf_batch_paused", [1, 1], "Paused · 1/1 page", ""],
      ["pdf_count_pages", ["1,024"], "1,024 pages", ""],
    ];
    for (const [key, args, en, zh] of cases) {
      expect(translate("en_US", key, ...args), key).toBe(en);
      if (zh) expect(translate("zh_CN", key, ...args), key).toBe(zh);
    }
    const summary = (language: string, pages: number, matches: number) =>
      translate(language, "pdf_find_result", translate(language, "pdf_count_pages", pages), translate(language, "pdf_count_matches", matches));
    expect(summary("en_US", 1, 1)).toBe("1 match on 1 page");
    expect(summary("en_US", 1, 3)).toBe("3 matches on 1 page");
    expect(summary("zh_CN", 2, 5)).toBe("共 2 页 5 处");
    expect(formatText("{0} {0:file|files}", [1], "en-US")).toBe("1 file");
    expect(formatText("{0} {0:file|files}", [1], "zh-CN")).toBe("1 files");
  });

  it("falls back to zh_CN, then to the key", () => {
    // A key outside the list does not compile; at run time (a key from stored data) it reads as itself.
    expect(translate("en_US", "no_such_key_anywhere" as MessageKey)).toBe("no_such_key_anywhere");
    expect(translate("fr", "retry")).toBe("重试");
    expect(translate("en_US", "retry")).toBe("Retry");
  });

  it("fills placeholders by position and leaves missing ones as written", () => {
    expect(translate("en_US", "onboarding_tips_history_count", 3)).toBe(translate("en_US", "onboarding_tips_history_count").replace("{0}", "3"));
    expect(translate("en_US", "onboarding_tips_history_count", 3)).toContain("{1}");
    expect(formatText("{10}|{0}|{2}", ["a", 1, 2, 3, 4, 5, 6, 7, 8, 9, "k"])).toBe("k|a|2");
    expect(formatText("{0}{0} {1}", ["x"])).toBe("xx {1}");
    expect(formatText("{a} {} {0", ["x"])).toBe("{a} {} {0");
    expect(translate("zh_CN", "startup_window_failed", "原因")).toBe("无法初始化 Tessmark 窗口。请重新打开应用。\n\n原因");
  });
});
