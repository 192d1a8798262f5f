import { beforeEach, describe, expect, it } from "vitest";
import { applyRecordingInput, finishRecording, toggleRecording, type RecordingEnvironment, type RecordingSettings } from "../../src/features/recording/recordingController";
import { RecordingSessionStore } from "../../src/recording-session/recordingSession";
import { connectScriptedBackEnd, type ScriptedBackEnd } from "./scriptedBackEnd";

const CLIPBOARD_ONLY = { screenshot: false, paste: false, path_reference: false, clipboard: true };
let backEnd: ScriptedBackEnd;
let settings: RecordingSettings;
const written: string[] = [];
const env = (): RecordingEnvironment => ({
  settings: () => settings,
  t: () => (key: string, ...args: unknown[]) => `${key}${args.length ? `:${args.join(",")}` : ""}`,
  target: () => ({ captureId: null, canWrite: true }),
  write: async (text) => {
    written.push(text);
    return true;
  },
});
const store = () => {
  let n = 0;
  return new RecordingSessionStore(() => `session-${++n}`);
};

beforeEach(() => {
  backEnd = connectScriptedBackEnd();
  backEnd.handlers.show_main_window = () => null;
  written.length = 0;
  settings = { screenshot_merge_shortcut_enabled: true, recording_sources: CLIPBOARD_ONLY, clipboard_collection_enabled: true, screenshot_copy_mode: "image_path", ocr_enabled: true };
});

describe("recording toggle", () => {
  it("refuses to start without the shortcut, without a source, or with a screenshot output that yields no text", async () => {
    const refusals: Array<[Partial<RecordingSettings>, boolean]> = [
      [{ screenshot_merge_shortcut_enabled: false }, false],
      [{ recording_sources: CLIPBOARD_ONLY, clipboard_collection_enabled: false }, false],
      [{ recording_sources: { ...CLIPBOARD_ONLY, screenshot: true }, screenshot_copy_mode: "ocr_plaintext", ocr_enabled: false }, true],
      [{ recording_sources: { ...CLIPBOARD_ONLY, screenshot: true }, screenshot_copy_mode: "image" }, true],
    ];
    for (const [patch, showsWindow] of refusals) {
      const s = store();
      backEnd.calls.length = 0;
      settings = { ...settings, ...patch };
      await toggleRecording(env(), s);
      expect(s.getSnapshot().phase).toBe("idle");
      expect(backEnd.named("show_main_window").length).toBe(showsWindow ? 1 : 0);
      settings = { screenshot_merge_shortcut_enabled: true, recording_sources: CLIPBOARD_ONLY, clipboard_collection_enabled: true, screenshot_copy_mode: "image_path", ocr_enabled: true };
    }
  });

  it("collects clipboard items of its own session only, and copies them in order when toggled again", async () => {
    const s = store();
    await toggleRecording(env(), s);
    const session = s.getSnapshot().sessionId!;
    const input = (id: string, action: string, text: string | null = null, format = "text", sessionId = session) =>
      applyRecordingInput({ sessionId, action, id, text, format }, env(), s);
    input("c1", "begin");
    input("c1", "complete", "one");
    input("old", "begin", null, "text", "session-0");
    input("old", "complete", "from an earlier session", "text", "session-0");
    input("c2", "begin");
    input("c2", "complete", "/a/one\n/a/two", "path");
    input("c3", "begin");
    input("c3", "cancel");
    expect(s.getSnapshot().items.map((i) => i.text)).toEqual(["one", "/a/one\n/a/two"]);
    await toggleRecording(env(), s);
    expect(s.getSnapshot().phase).toBe("ready");
    expect(written).toEqual(["one\n\n/a/one\n/a/two"]);
  });

  it("does nothing while finishing, and a failed copy keeps the items for a retry", async () => {
    const s = store();
    await toggleRecording(env(), s);
    const session = s.getSnapshot().sessionId!;
    applyRecordingInput({ sessionId: session, action: "begin", id: "c1", text: null, format: "text" }, env(), s);
    s.stop();
    await toggleRecording(env(), s); // finishing: the item is still pending
    expect(s.getSnapshot().phase).toBe("finishing");
    applyRecordingInput({ sessionId: session, action: "complete", id: "c1", text: "late", format: "text" }, env(), s);
    const failing = { ...env(), write: async () => false };
    await finishRecording(failing, s);
    expect(s.getSnapshot().phase).toBe("error");
    await toggleRecording(env(), s);
    expect(s.getSnapshot().phase).toBe("ready");
    expect(written).toEqual(["late"]);
  });
});
