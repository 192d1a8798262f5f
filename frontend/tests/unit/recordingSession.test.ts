import { describe, expect, it } from "vitest";
import {
  RecordingSessionStore,
  hudSnapshotOf,
  isShowable,
  newerHudSnapshot,
  normalizeSources,
  type HudSnapshot,
} from "../../src/recording-session/recordingSession";

function store() {
  let n = 0;
  return new RecordingSessionStore(() => `session-${++n}`);
}
const target = () => ({ captureId: "cap-x", canWrite: true });

describe("recording session store", () => {
  it("starts only with a text mode for screenshots and with some source on", () => {
    const s = store();
    expect(s.start("image")).toBe(false);
    expect(s.start("ocr_plaintext", { screenshot: false, paste: false, path_reference: false, clipboard: false })).toBe(false);
    expect(s.start("image", { screenshot: false, paste: true, path_reference: false, clipboard: false })).toBe(true);
    expect(s.getSnapshot().phase).toBe("recording");
    expect(s.getSnapshot().mode).toBeNull();
    expect(s.getSnapshot().sessionId).toBe("session-1");
    expect(s.start("ocr_plaintext")).toBe(false); // already recording
  });

  it("counts a capture begun before the session without listing it", () => {
    const s = store();
    s.begin("cap-early", "region");
    s.start("ocr_plaintext");
    expect(s.getSnapshot().capturePending).toBe(true);
    expect(s.getSnapshot().items).toEqual([]);
    s.finishCapture("cap-early");
    expect(s.getSnapshot().capturePending).toBe(false);
  });

  it("joins texts with a blank line and leaves empty items out", async () => {
    const s = store();
    s.start("ocr_plaintext");
    for (const id of ["a", "b", "c"]) s.begin(id, "region");
    for (const id of ["a", "b", "c"]) s.finishCapture(id);
    s.complete("a", "first");
    s.complete("b", "   ");
    s.complete("c", "third");
    expect(s.getSnapshot().items.map((i) => i.id)).toEqual(["a", "c"]);
    s.stop();
    const written: string[] = [];
    await expect(s.flush(target, async (text) => (written.push(text), true))).resolves.toBe(2);
    expect(written).toEqual(["first\n\nthird"]);
    expect(s.getSnapshot().phase).toBe("ready");
  });

  it("joins paths with single line breaks", async () => {
    const s = store();
    s.start("image_path");
    s.begin("a", "region");
    s.begin("b", "scroll");
    s.finishCapture("a");
    s.finishCapture("b");
    s.complete("a", "/tmp/a.png");
    s.complete("b", "/tmp/b.png");
    s.stop();
    let joined = "";
    await s.flush(target, async (text) => ((joined = text), true));
    expect(joined).toBe("/tmp/a.png\n/tmp/b.png");
  });

  it("waits for inputs still being read, and ends in error when the write is superseded", async () => {
    const s = store();
    s.start("ocr_plaintext", { screenshot: true, paste: true, path_reference: false, clipboard: false });
    expect(s.beginInput("paste-1", "paste")).toBe(true);
    s.complete("paste-1", "pasted");
    s.stop();
    const before = s.getSnapshot();
    await expect(s.flush(target, async () => true)).resolves.toBeNull();
    expect(s.getSnapshot()).toBe(before);
    s.finishInput("paste-1");
    await expect(s.flush(target, async () => false)).rejects.toThrow("Screenshot recording clipboard write was superseded");
    expect(s.getSnapshot().phase).toBe("error");
    expect(s.start("ocr_plaintext")).toBe(false);
    s.stop();
    await expect(s.flush(target, async () => true)).resolves.toBe(1);
  });

  it("keeps a dismissed HUD hidden until asked to show it", async () => {
    const s = store();
    s.start("ocr_plaintext");
    expect(s.getSnapshot().hudVisible).toBe(true);
    s.begin("a", "region");
    s.finishCapture("a");
    s.complete("a", "x");
    s.stop();
    await s.flush(target, async () => true);
    s.dismiss();
    expect(s.getSnapshot().hudVisible).toBe(false);
    s.setHudExpanded(true);
    expect(s.getSnapshot().hudVisible).toBe(false);
    s.showHud();
    expect(s.getSnapshot().hudVisible).toBe(true);
    expect(s.clear()).toBe(true);
    expect(s.getSnapshot()).toMatchObject({ phase: "idle", sessionId: null, hudVisible: false, items: [] });
  });

  it("normalises stored sources", () => {
    expect(normalizeSources({ screenshot: "yes", paste: true, clipboard: true }, false)).toEqual({
      screenshot: true,
      paste: true,
      path_reference: false,
      clipboard: false,
    });
    expect(normalizeSources({ screenshot: false, clipboard: true }, true).clipboard).toBe(true);
  });
});

describe("HUD snapshots", () => {
  const settings = { hudEnabled: true, hideOnCapture: true, showTooltips: true, language: "en_US", shortcut: "", theme: "dark" as const };
  const base = (epoch: number, revision: number, extra: Partial<HudSnapshot> = {}): HudSnapshot => ({
    ...hudSnapshotOf(store().getSnapshot(), epoch, revision, settings),
    phase: "recording",
    hudVisible: true,
    ...extra,
  });

  it("orders by epoch, then revision", () => {
    const six = base(1, 6);
    expect(newerHudSnapshot(six, base(1, 5))).toBe(six);
    const higher = base(2, 1);
    expect(newerHudSnapshot(six, higher)).toBe(higher);
    expect(newerHudSnapshot(null, six)).toBe(six);
  });

  it("hides while a capture is taken when the setting says so", () => {
    expect(isShowable(base(1, 1, { capturePending: true }))).toBe(false);
    expect(isShowable(base(1, 2, { capturePending: false }))).toBe(true);
    expect(isShowable(base(1, 3, { phase: "idle" }))).toBe(false);
    expect(hudSnapshotOf({ ...store().getSnapshot(), hudVisible: true }, 1, 1, { ...settings, hudEnabled: false }).hudVisible).toBe(false);
  });
});

describe("HUD publisher", () => {
  it("publishes every change under one epoch with growing revisions, and applies the HUD's actions", async () => {
    const { connectIpc } = await import("../../src/ipc");
    connectIpc({ post: async () => ({ ok: null }), postRaw: async () => ({ ok: null }), start: () => {} });
    const { installRecordingHud, applyRecordingAction } = await import("../../src/recording-session/hudPublisher");
    const s = store();
    const sent: HudSnapshot[] = [];
    const settings = { hudEnabled: true, hideOnCapture: false, showTooltips: true, language: "en_US", shortcut: "Ctrl+M", theme: "light" as const };
    const publisher = installRecordingHud(() => settings, () => {}, s, async (snap) => sent.push(snap), 42);
    s.start("ocr_plaintext");
    expect(sent.map((x) => [x.epoch, x.revision, x.phase])).toEqual([
      [42, 1, "idle"],
      [42, 2, "recording"],
    ]);
    let opened = 0;
    applyRecordingAction(s, "expand", "another-session", () => opened++);
    expect(s.getSnapshot().hudExpanded).toBe(false);
    applyRecordingAction(s, "expand", s.getSnapshot().sessionId!, () => opened++);
    expect(sent.at(-1)?.hudExpanded).toBe(true);
    applyRecordingAction(s, "settings", s.getSnapshot().sessionId!, () => opened++);
    expect(opened).toBe(1);
    applyRecordingAction(s, "finish", s.getSnapshot().sessionId!, () => opened++);
    expect(sent.at(-1)?.phase).toBe("finishing");
    publisher.stop();
    s.stop();
    expect(sent.at(-1)?.phase).toBe("finishing");
  });
});
