// The settings dialog's rules that need no back end: shortcut texts and recording candidates,
// reserved shortcuts, the shown collection state, prompt templates, the sounds and their
// players, and the small value rules of the tabs.
import { describe, expect, it } from "vitest";
import { anyModifierHeld, candidateFromEvent, canonicalShortcut, displayShortcut, parseNativeShortcut, sameShortcut, SuperKeyTracker } from "../../src/features/settings/shortcutText";
import { reservedForAction, reservedForOutput, usesPrintScreen } from "../../src/features/settings/shortcutRows";
import { shownCollection, type CollectionStore } from "../../src/features/settings/collectionStatus";
import { templatesAfterSave } from "../../src/recognition/PromptTemplateDrawer";
import { promptPlan } from "../../src/recognition/recognition";
import { activeChoiceValue } from "../../src/recognition/promptChoice";
import { SAMPLE_RATE, SOUND_SPECS, synthesiseWav } from "../../src/features/settings/soundFiles";
import { NotificationController, ReceiveSoundPlayer, type AudioHost } from "../../src/features/settings/notificationSounds";
import { imageLimitFrom, movedOrder } from "../../src/features/settings/tabs/CollectionTab";
import { isLoopbackAddress, numCtxFromText } from "../../src/features/settings/tabs/OcrTab";
import { screenshotProblem } from "../../src/features/settings/StatusAreas";
import { requestedSubtab } from "../../src/features/settings/tabRegistry";
import { normalizeSettings, type AppSettings } from "../../src/app-settings";

const key = (code: string, key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe("shortcut texts", () => {
  it("turn key events into candidates in stored form", () => {
    const cases: Array<[ReturnType<typeof key>, boolean, string | null]> = [
      [key("KeyK", "k", { ctrlKey: true, altKey: true }), false, "Ctrl+Alt+K"],
      [key("KeyC", "C", { metaKey: true, altKey: true, shiftKey: true }), false, "Alt+Shift+Super+C"],
      [key("Numpad5", "5", { ctrlKey: true }), false, "Ctrl+5"],
      [key("Slash", "/", { ctrlKey: true }), false, "Ctrl+Slash"],
      [key("ArrowUp", "ArrowUp", { altKey: true }), false, "Alt+Up"],
      [key("Space", " ", { ctrlKey: true }), false, "Ctrl+Space"],
      [key("PrintScreen", "PrintScreen"), true, "PrintScreen"],
      [key("PrintScreen", "PrintScreen"), false, null],
      [key("KeyK", "k"), false, null],
      [key("AltLeft", "Alt", { ctrlKey: true, altKey: true }), false, null],
    ];
    for (const [event, bare, expected] of cases) expect(candidateFromEvent(event, bare), JSON.stringify(event)).toBe(expected);
  });

  it("follow the Super key by its presses, as WebKitGTK never sets metaKey for it", () => {
    // Alt, Super and J pressed, then released in the order xdotool and users do it.
    type Step = { type: "keydown" | "keyup"; code: string; key: string; altKey: boolean };
    const steps: Step[] = [
      { type: "keydown", code: "AltLeft", key: "Alt", altKey: true },
      { type: "keydown", code: "OSLeft", key: "Super", altKey: true },
      { type: "keydown", code: "KeyJ", key: "j", altKey: true },
      { type: "keyup", code: "AltLeft", key: "Alt", altKey: false },
      { type: "keyup", code: "OSLeft", key: "Super", altKey: false },
    ];
    const tracker = new SuperKeyTracker();
    const seen: Array<string | boolean | null> = [];
    for (const step of steps) {
      tracker.observe(step);
      const flags = tracker.apply({ code: step.code, key: step.key, ctrlKey: false, altKey: step.altKey, shiftKey: false, metaKey: false });
      seen.push(step.type === "keydown" ? candidateFromEvent(flags, false) : anyModifierHeld(flags));
    }
    // No candidate for the modifiers themselves; still held after Alt is let go; free after Super.
    expect(seen).toEqual([null, null, "Alt+Super+J", true, false]);
    tracker.observe({ type: "keydown", code: "MetaRight", key: "Meta" });
    tracker.clear();
    expect(tracker.apply(key("KeyJ", "j", { altKey: true })).metaKey).toBe(false);
  });

  it("display, compare and read the back end's captures", () => {
    expect(displayShortcut("Alt+Super+Backquote")).toBe("Alt+Super+`");
    expect(displayShortcut("PrintScreen")).toBe("PrtSc");
    expect(canonicalShortcut("Win + Shift + ctrl + k")).toBe("ctrl+shift+super+k");
    expect(sameShortcut("Control+Option+/", "Ctrl+Alt+Slash")).toBe(true);
    expect(sameShortcut("Ctrl+Alt+K", "Ctrl+Shift+K")).toBe(false);
    expect(parseNativeShortcut("control+alt+KeyK", false)).toBe("Ctrl+Alt+K");
    expect(parseNativeShortcut("super+Digit5", false)).toBe("Super+5");
    expect(parseNativeShortcut("shift+ArrowUp", false)).toBe("Shift+Up");
    expect(parseNativeShortcut("PrintScreen", true)).toBe("PrintScreen");
    expect(parseNativeShortcut("PrintScreen", false)).toBeNull();
    expect(parseNativeShortcut("ctrl+KeyA+KeyB", false)).toBeNull();
  });

  it("reserve other enabled actions and outputs, and the same profile's other modes", () => {
    const s = normalizeSettings({ screenshot_shortcut: "Ctrl+Alt+A", text_paste_shortcut: "Ctrl+Shift+V", toggle_window_shortcut_enabled: false, toggle_window_shortcut: "Ctrl+Alt+W" });
    const forScreenshot = reservedForAction(s, "screenshot");
    expect(forScreenshot).toContain("Ctrl+Shift+V");
    expect(forScreenshot).not.toContain("Ctrl+Alt+A");
    expect(forScreenshot).not.toContain("Ctrl+Alt+W");
    expect(forScreenshot).toContain("Alt+Super+T"); // the model-server profile's plain-text output
    const forImage = reservedForOutput(s, "local", "image");
    expect(forImage).toEqual(expect.arrayContaining(["Ctrl+Alt+A", "Alt+Super+N", "Alt+Super+P", "Alt+Super+T"]));
    expect(forImage).not.toContain("Alt+Super+I");
    expect(usesPrintScreen(s)).toBe(false);
    expect(usesPrintScreen(normalizeSettings({ screenshot_shortcut: " printscreen " }))).toBe(true);
    expect(usesPrintScreen(normalizeSettings({ screenshot_shortcut: "PrintScreen", screenshot_shortcut_enabled: false }))).toBe(false);
  });
});

describe("collection state shown", () => {
  const store = (patch: Partial<CollectionStore> = {}): CollectionStore => ({
    status: null, checking: false, retrying: false, retryFailed: false, unavailable: false, pendingKey: null, saveFailed: false, ...patch,
  });
  const on = normalizeSettings({ clipboard_collection_enabled: true });
  it("takes the first rule that matches", () => {
    const cases: Array<[CollectionStore, AppSettings, boolean, string, string]> = [
      [store({ pendingKey: "clipboard_collection_enabled" }), on, false, "checking", "clipboard_collection_summary"],
      [store(), on, true, "checking", "clipboard_collection_summary"],
      [store({ saveFailed: true, status: { state: "watching", enabled: true } }), on, false, "blocked", "clipboard_collection_save_failed"],
      [store({ status: { state: "unsupported" } }), on, false, "unsupported", "clipboard_collection_unsupported"],
      [store(), normalizeSettings({ clipboard_collection_enabled: true, clipboard_collection_text: false, clipboard_collection_images: false, clipboard_collection_files: false }), false, "blocked", "clipboard_collection_no_types"],
      [store({ status: { state: "watching", enabled: true } }), normalizeSettings({}), false, "off", "clipboard_collection_off_hint"],
      [store({ unavailable: true }), on, false, "blocked", "clipboard_collection_status_unavailable"],
      [store({ status: { state: "off", enabled: false } }), on, false, "checking", "clipboard_collection_summary"],
      [store({ status: { state: "blocked", enabled: true, errorCode: "too_large" } }), on, false, "blocked", "clipboard_collection_too_large"],
      [store({ status: { state: "blocked", enabled: true, errorCode: "weird" } }), on, false, "blocked", "clipboard_collection_read_failed"],
      [store({ status: { state: "watching", enabled: true } }), on, false, "watching", "clipboard_collection_summary"],
      [store({ status: { state: "watching", enabled: true, errorCode: "focus_only" } }), on, false, "watching", "clipboard_collection_focus_only"],
      [store({ status: { state: "unsupported", errorCode: "desktop_keeps_clipboard" } }), on, false, "unsupported", "clipboard_collection_desktop_keeps_clipboard"],
    ];
    for (const [s, settings, first, state, detail] of cases) {
      const shown = shownCollection(s, settings, first);
      expect([shown.state, shown.detail], JSON.stringify(s)).toEqual([state, detail]);
    }
    expect(shownCollection(store({ status: { state: "watching", enabled: true } }), on, false).label).toBe("clipboard_collection_watching");
    expect(shownCollection(store({ pendingKey: "clipboard_collection_text" }), on, true).label).toBe("clipboard_collection_saving");
    expect(shownCollection(store(), on, true).label).toBe("clipboard_collection_checking");
  });
});

describe("prompt templates", () => {
  const list = [{ id: "tpl-1-1", name: "A", prompt: "same" }, { id: "tpl-2-2", name: "B", prompt: "other" }];
  it("trim, refuse blanks, append new ones and replace edited ones in place", () => {
    expect(templatesAfterSave(list, { id: null, name: "   ", prompt: "x" })).toBe("prompt_name_required");
    expect(templatesAfterSave(list, { id: null, name: "C", prompt: " \n " })).toBe("prompt_content_required");
    expect(templatesAfterSave(list, { id: null, name: " C ", prompt: " p " }, () => "tpl-9-3")).toEqual([...list, { id: "tpl-9-3", name: "C", prompt: "p" }]);
    expect(templatesAfterSave(list, { id: "tpl-1-1", name: "A2", prompt: "q" })).toEqual([{ id: "tpl-1-1", name: "A2", prompt: "q" }, list[1]]);
  });
  it("preview the profile's prompt and mark the first template with the custom prompt", () => {
    expect(promptPlan("glm_ocr", "table", "", "en_US").prompt).toBe("Table Recognition:");
    expect(promptPlan("hunyuan_ocr", "plaintext", "", "en_US").output).toBe("spotting");
    const s = normalizeSettings({ custom_prompt_templates: [...list, { id: "tpl-3-3", name: "C", prompt: "same" }], custom_prompt: "same", ocr_prompt_preset: "custom" });
    expect(activeChoiceValue(s)).toBe("custom-tpl-1-1");
  });
});

describe("notification sounds", () => {
  it("are 16-bit PCM WAV files of the given channels and lengths", () => {
    expect(SOUND_SPECS.map((s) => s.id)).toEqual(["pluck", "tap", "tick", "soft", "chime", "bright"]);
    for (const spec of SOUND_SPECS) {
      const wav = synthesiseWav(spec);
      const view = new DataView(wav.buffer);
      const ascii = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
      expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
      expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, spec.channels, SAMPLE_RATE, 16]);
      const frames = view.getUint32(40, true) / (2 * spec.channels);
      expect(Math.abs(frames / SAMPLE_RATE - spec.seconds)).toBeLessThan(0.5 / SAMPLE_RATE + 1e-9);
      expect(view.getUint32(4, true)).toBe(wav.length - 8);
    }
  });

  function fakeHost() {
    const host = { clock: 100_000, played: [] as string[], stopped: 0, failNext: false } as {
      clock: number; played: string[]; stopped: number; failNext: boolean;
    };
    const audio: AudioHost = {
      now: () => host.clock,
      create: (url) => ({
        preload: "", volume: 1, currentTime: 0,
        play: () => {
          host.played.push(url);
          if (host.failNext) {
            host.failNext = false;
            return Promise.reject(new Error("no audio"));
          }
          return Promise.resolve();
        },
        pause: () => void (host.stopped += 1),
      }),
    };
    return { host, audio };
  }
  const settings = { notify_screenshot: true, notify_text_paste: true, notification_sound_enabled: true, notification_system_enabled: true, clipboard_collection_enabled: true, notification_sound: "tick" };

  it("give a burst of collected items one sound and one notification, and ignore stale or repeated events", async () => {
    const { host, audio } = fakeHost();
    const controller = new NotificationController(audio);
    let notices = 0;
    const notify = async () => void (notices += 1);
    const saved = (id: string, savedAt = host.clock) => ({ eventId: id, savedAt, kind: "ocr", count: 1 });
    await controller.receive(saved("a"), settings, notify);
    host.clock += 500;
    await controller.receive(saved("b"), settings, notify);
    await controller.receive(saved("a"), settings, notify);
    expect([host.played.length, notices]).toEqual([1, 1]);
    expect(host.played[0]).toBe("/sounds/clipboard-tick.wav");
    host.clock += 5000;
    await controller.receive(saved("c", host.clock - 6000), settings, notify);
    await controller.receive({ eventId: "d", savedAt: host.clock, kind: "note", count: 1 }, settings, notify);
    expect([host.played.length, notices]).toEqual([1, 1]);
    await controller.receive(saved("e"), { ...settings, clipboard_collection_enabled: false }, notify);
    expect(host.played.length).toBe(1);
    await controller.receive(saved("f"), settings, notify);
    expect([host.played.length, notices]).toEqual([2, 2]);
  });

  it("stop a triggered sound whose event was switched off, never a preview; report a failed playback", async () => {
    const { host, audio } = fakeHost();
    const controller = new NotificationController(audio);
    await controller.trigger("image_saved", settings, async () => undefined);
    controller.stopDisabledEvent({ ...settings, notify_screenshot: false });
    expect(host.stopped).toBe(1);
    await controller.preview("chime");
    controller.stopDisabledEvent({ ...settings, notify_screenshot: false, notification_sound_enabled: false });
    expect(host.stopped).toBe(1); // the preview plays on
    host.failNext = true;
    host.clock += 3000;
    const result = await controller.trigger("text_saved", { ...settings, notification_system_enabled: false }, async () => undefined);
    expect(result.sound.status).toBe("rejected");
  });

  it("play a received item's sound once per receivedAt", async () => {
    const { host, audio } = fakeHost();
    const player = new ReceiveSoundPlayer(audio);
    const s = { lan_sync_receive_sound_enabled: true, lan_sync_receive_sound: "unknown" };
    expect(await player.receive({ receivedAt: host.clock }, s)).toBe(true);
    host.clock += 3000;
    expect(await player.receive({ receivedAt: host.clock - 3000 }, s)).toBe(false);
    expect(host.played).toEqual(["/sounds/receive-soft.wav"]);
  });
});

describe("tab value rules", () => {
  it("clamp sizes, move detection types and read the context length", () => {
    expect([imageLimitFrom(0), imageLimitFrom(700), imageLimitFrom(12.4), imageLimitFrom(null)]).toEqual([1, 512, 12, null]);
    expect(movedOrder(["image", "text"], 1, -1)).toEqual(["text", "image"]);
    expect(movedOrder(["image", "text"], 0, -1)).toEqual(["image", "text"]);
    expect([numCtxFromText(""), numCtxFromText("8,192"), numCtxFromText("999999")]).toEqual([0, 8192, 131072]);
  });
  it("show the server status only off the loopback host", () => {
    const cases: Array<[string, boolean]> = [
      ["http://127.0.0.1:11434", true],
      ["http://localhost:8080/", true],
      ["http://[::1]:11434", true],
      ["http://192.168.1.5:11434", false],
      ["https://localhost:11434", false],
      ["http://user@localhost:11434", false],
      ["http://localhost:11434/api", false],
      ["http://localhost:11434?x=1", false],
      ["not a url", false],
    ];
    for (const [address, loopback] of cases) expect(isLoopbackAddress(address), address).toBe(loopback);
  });
  it("say what the screenshot shortcut status shows, and which sub-tab a request opens", () => {
    expect(screenshotProblem(null, true, "Alt+Super+C")?.kind).toBe("unknown");
    expect(screenshotProblem({ enabled: true, registered: false, conflict: true, shortcut: "Ctrl+Alt+J" }, false, "x")).toEqual({ kind: "conflict", shortcut: "Ctrl+Alt+J" });
    expect(screenshotProblem({ enabled: true, registered: false, recording: true }, false, "x")).toBeNull();
    expect(screenshotProblem({ enabled: true, registered: true }, false, "x")).toBeNull();
    expect(requestedSubtab("maintenance", "diagnostics", "updates")).toBe("diagnostics");
    expect(requestedSubtab("maintenance", "nonsense", "updates")).toBe("updates");
    expect(requestedSubtab("general", "updates", undefined)).toBeUndefined();
  });
});
