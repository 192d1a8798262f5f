// The settings store over a scripted back end: normalisation of stored values, the one
// automatic load, saves that never overtake each other, rollback of a failed save, and the
// roads of keys that a back-end service owns, and a switch of language that waits for its texts.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { hasLanguageTable, LANGUAGES, loadLanguageTable, replaceLanguageTables } from "../../src/i18n/catalogue";
import { connectScriptedBackEnd, type ScriptedBackEnd } from "./scriptedBackEnd";
import { readSettingsEarly } from "../../src/app-settings/earlyRead";
import { currentSettings, loadSettingsOnce, normalizeSettings, resetSettingsStoreForTests, saveSettings, setSettingsNotice, settingsQueueIdle, settingsSnapshot, updateSetting } from "../../src/app-settings";

let backEnd: ScriptedBackEnd;
let notices: string[];

beforeEach(() => {
  backEnd = connectScriptedBackEnd();
  resetSettingsStoreForTests();
  notices = [];
  setSettingsNotice((_kind, text) => notices.push(text));
  backEnd.handlers.get_startup_status = () => ({ enabled: false, administrator: false });
  backEnd.handlers.save_settings = () => null;
});

describe("normalising loaded settings", () => {
  it("applies the per-key rules", () => {
    const cases: Array<[Record<string, unknown>, Record<string, unknown>]> = [
      [{ max_history_count: 6000 }, { max_history_count: 50 }],
      [{ max_history_count: 4999.6 }, { max_history_count: 5000 }],
      [{ text_paste_max_image_mb: 600 }, { text_paste_max_image_mb: 512 }],
      [{ notification_sound: "bell" }, { notification_sound: "pluck" }],
      [{ clipboard_collection_sound: "tick" }, { notification_sound: "tick" }],
      [{ text_paste_max_image_mb: 10 }, { text_paste_image_size_limit_enabled: false }],
      [{ text_paste_max_image_mb: 20 }, { text_paste_image_size_limit_enabled: true }],
      [{}, { notify_ocr_done: true, notification_system_enabled: true, clipboard_collection_enabled: false }],
      [{ ocr_engine: "local", screenshot_copy_mode: "ocr_markdown" }, { screenshot_copy_mode: "ocr_plaintext" }],
      [{ ocr_engine: "ollama", screenshot_copy_mode: "ocr_markdown" }, { screenshot_copy_mode: "ocr_markdown" }],
      [{ ocr_engine: "tesseract" }, { ocr_engine: "local" }],
      [{ local_ocr_text_format: "columns" }, { local_ocr_text_format: "lines" }],
      [{ language: "en-us" }, { language: "en_US" }],
      [{ hidden_tag_ids: ["a", "", "a", 3, "b"] }, { hidden_tag_ids: ["a", "b"] }],
      [{ text_paste_detection_order: ["text", "image", "video"] }, { text_paste_detection_order: ["text", "image"] }],
      [{ text_paste_detection_order: ["text"] }, { text_paste_detection_order: ["image", "text"] }],
      [{ recording_sources: { screenshot: 0, paste: "yes" } }, { recording_sources: { screenshot: true, paste: false, path_reference: false, clipboard: false } }],
      [{ scroll_capture_shortcut: "  " }, { scroll_capture_shortcut: "Alt+Super+S" }],
    ];
    for (const [stored, expected] of cases) {
      expect(normalizeSettings(stored), JSON.stringify(stored)).toMatchObject(expected);
    }
    const local = normalizeSettings({ local_screenshot_output_shortcuts: { ocr_markdown: "Ctrl+9", none: 5 } }).local_screenshot_output_shortcuts;
    expect(local).toMatchObject({ ocr_markdown: "", none: "Alt+Super+N", image: "Alt+Super+I" });
  });

  it("shows the defaults before the first load", () => {
    expect(currentSettings().notification_system_enabled).toBe(false);
    expect(currentSettings().screenshot_copy_mode).toBe("image_path");
  });
});

describe("the settings store", () => {
  it("loads once and refuses writes before that", async () => {
    let release: ((value: unknown) => void) | null = null;
    backEnd.handlers.load_settings = () => new Promise((resolve) => (release = resolve));
    expect(await updateSetting("screenshot_copy_mode", "image")).toBe(false);
    const first = loadSettingsOnce();
    expect(loadSettingsOnce()).toBe(first);
    while (!release) await new Promise((resolve) => setTimeout(resolve, 1));
    (release as unknown as (value: unknown) => void)({ screenshot_copy_mode: "ocr_plaintext" });
    expect(await first).toBe(true);
    expect(await loadSettingsOnce()).toBe(true);
    expect(backEnd.named("load_settings")).toHaveLength(1);
    expect(backEnd.named("save_settings")).toHaveLength(0);
    expect(currentSettings().screenshot_copy_mode).toBe("ocr_plaintext");
  });

  it("keeps the file's start-up values and says why when the start-up state cannot be read", async () => {
    backEnd.handlers.load_settings = () => ({ launch_at_startup: true, language: "en_US" });
    backEnd.handlers.get_startup_status = () => {
      throw "no autostart folder";
    };
    expect(await loadSettingsOnce()).toBe(true);
    expect(currentSettings().launch_at_startup).toBe(true);
    expect(notices).toEqual(["Unable to read the current sign-in startup status. Keeping the last known state: no autostart folder"]);
  });

  it.each([
    ["the start-up state read", () => ({ enabled: true, administrator: false }), true],
    ["the start-up state failed", () => Promise.reject("no autostart folder"), false],
  ])("takes the record read at the window's start, asked once, with %s, as the start reads it", async (_name, status, launch) => {
    backEnd.handlers.load_settings = () => ({ launch_at_startup: false, language: "en_US", hidden_tag_ids: ["a", "a"] });
    backEnd.handlers.get_startup_status = status;
    const early = await readSettingsEarly();
    expect(await loadSettingsOnce()).toBe(true);
    expect(backEnd.named("load_settings")).toHaveLength(1);
    expect(backEnd.named("get_startup_status")).toHaveLength(1);
    expect(early).toEqual(currentSettings());
    expect(currentSettings()).toMatchObject({ launch_at_startup: launch, hidden_tag_ids: ["a"] });
    expect(notices).toHaveLength(launch ? 0 : 1);
  });

  it("reports a failed early read as its own failed load", async () => {
    backEnd.handlers.load_settings = () => {
      throw "disk gone";
    };
    expect(await readSettingsEarly()).toBeNull();
    expect(await loadSettingsOnce()).toBe(false);
    expect(settingsSnapshot().lastError).toBe("disk gone");
    expect(backEnd.named("load_settings")).toHaveLength(1);
  });

  it("makes one automatic attempt after a failed load; the retry loads", async () => {
    backEnd.handlers.load_settings = () => {
      throw "disk gone";
    };
    expect(await loadSettingsOnce()).toBe(false);
    expect(settingsSnapshot().loadState).toBe("error");
    expect(settingsSnapshot().lastError).toBe("disk gone");
    backEnd.handlers.load_settings = () => ({});
    expect(await loadSettingsOnce()).toBe(false);
    expect(await loadSettingsOnce(true)).toBe(true);
    expect(settingsSnapshot().loadState).toBe("ready");
  });

  it("saves the whole object in order; a failed save rolls back only its own keys", async () => {
    backEnd.handlers.load_settings = () => ({});
    await loadSettingsOnce();
    let failFirst = true;
    backEnd.handlers.save_settings = () => {
      if (failFirst) {
        failFirst = false;
        throw "disk full";
      }
      return null;
    };
    const a = saveSettings({ screenshot_copy_mode: "image", hide_on_screenshot: false });
    const b = saveSettings({ hide_on_screenshot: true, silent_screenshot: false });
    expect(await a).toBe(false);
    expect(await b).toBe(true);
    const saves = backEnd.named("save_settings").map((c) => c.args.settingsData as Record<string, unknown>);
    expect(saves).toHaveLength(2);
    // The second save sends both changes; the first save's rollback leaves the key changed again alone.
    expect(saves[1]).toMatchObject({ hide_on_screenshot: true, silent_screenshot: false });
    expect(currentSettings()).toMatchObject({ screenshot_copy_mode: "image_path", hide_on_screenshot: true, silent_screenshot: false });
    expect(notices).toEqual(["设置保存失败，请重试"]);
  });

  it("keeps the toolbar's screenshot output across a restart", async () => {
    const stored: Record<string, unknown> = {};
    backEnd.handlers.load_settings = () => ({ ...stored });
    backEnd.handlers.save_settings = (args) => Object.assign(stored, args.settingsData as object) && null;
    await loadSettingsOnce();
    expect(await updateSetting("screenshot_copy_mode", "ocr_plaintext")).toBe(true);
    await settingsQueueIdle();
    resetSettingsStoreForTests();
    await loadSettingsOnce();
    expect(currentSettings().screenshot_copy_mode).toBe("ocr_plaintext");
  });

  it("sends owned keys through their service and applies them only after success", async () => {
    backEnd.handlers.load_settings = () => ({ clipboard_collection_enabled: true });
    await loadSettingsOnce();
    backEnd.handlers.set_clipboard_collection_enabled = () => {
      throw "listener down";
    };
    expect(await updateSetting("clipboard_collection_enabled", false)).toBe(false);
    expect(currentSettings().clipboard_collection_enabled).toBe(true);
    backEnd.handlers.toggle_shortcut_enabled = () => {
      throw "Hotkey already registered";
    };
    expect(await updateSetting("scroll_capture_shortcut_enabled", true)).toBe(false);
    expect(settingsSnapshot().shortcutErrors.scroll_capture_shortcut_enabled).toBe("shortcut_enable_conflict");
    expect(backEnd.named("save_settings")).toHaveLength(0);
    const before = settingsSnapshot().engineRevision;
    expect(await updateSetting("ocr_engine", "ollama")).toBe(true);
    expect(settingsSnapshot().engineRevision).toBe(before + 1);
  });
});

describe("switching the language in the settings", () => {
  let restore: (() => void) | null = null;
  const unreadable = () => Promise.reject(new Error("chunk missing"));
  beforeEach(async () => {
    backEnd.handlers.update_tray_language = () => null;
    backEnd.handlers.load_settings = () => ({ language: "zh_CN" });
    await loadSettingsOnce();
  });
  afterEach(async () => {
    restore?.();
    restore = null;
    await Promise.all(LANGUAGES.map((language) => loadLanguageTable(language)));
  });

  it("saves the new language once its table is in", async () => {
    restore = replaceLanguageTables({});
    await loadLanguageTable("zh_CN");
    expect(await updateSetting("language", "en_US")).toBe(true);
    expect(hasLanguageTable("en_US")).toBe(true);
    expect(currentSettings().language).toBe("en_US");
    expect(backEnd.named("save_settings").map((call) => (call.args.settingsData as { language?: string }).language)).toEqual(["en_US"]);
    expect(backEnd.named("update_tray_language")).toHaveLength(1);
    expect(notices).toEqual([]);
  });

  it("says so in the shown language and keeps the old one when the table does not load", async () => {
    restore = replaceLanguageTables({ en_US: unreadable });
    await loadLanguageTable("zh_CN");
    expect(await updateSetting("language", "en_US")).toBe(false);
    expect(currentSettings().language).toBe("zh_CN");
    expect(backEnd.named("save_settings")).toHaveLength(0);
    expect(notices).toEqual(["无法加载该语言的文字，请重启 Tessmark 后再试。"]);
  });
});
