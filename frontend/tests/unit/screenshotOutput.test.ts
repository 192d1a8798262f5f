// The clipboard output a screenshot gets: the shortcut's own mode or the setting, turned into
// "save only" with its reason when the text cannot be produced now.
import { beforeEach, describe, expect, it } from "vitest";
import { connectIpc } from "../../src/ipc";
import type { Envelope, Transport } from "../../src/ipc/transport";
import { ensureLocalEngine, resetEngineStatusForTests } from "../../src/recognition/engineStatus";
import { decideOutput } from "../../src/features/capture/screenshotFlow";
import { loadSettingsOnce, resetSettingsStoreForTests } from "../../src/app-settings";

let stored: Record<string, unknown>;
let localPhase: string;

class BackEnd implements Transport {
  async post(request: Record<string, unknown>): Promise<Envelope> {
    if (request.cmd === "load_settings") return { ok: stored };
    if (request.cmd === "get_startup_status") return { ok: { enabled: false, administrator: false } };
    if (request.cmd === "initialize_local_ocr") return { ok: { phase: localPhase, model: "m", message: "" } };
    return { err: "unexpected" };
  }
  async postRaw(): Promise<Envelope> {
    return { err: "unexpected" };
  }
  start() {}
}

async function setUp(settings: Record<string, unknown>, phase = "ready") {
  stored = settings;
  localPhase = phase;
  resetSettingsStoreForTests();
  resetEngineStatusForTests();
  connectIpc(new BackEnd());
  await loadSettingsOnce();
  await ensureLocalEngine();
}

beforeEach(() => resetSettingsStoreForTests());

describe("screenshot output decision", () => {
  const cases: Array<{ name: string; settings: Record<string, unknown>; phase?: string; payload: Record<string, unknown>; annotate?: boolean; recording?: string; mode: string; reason: string | null }> = [
    { name: "the setting without a shortcut mode", settings: { screenshot_copy_mode: "image" }, payload: {}, mode: "image", reason: null },
    { name: "the shortcut's own mode", settings: { screenshot_copy_mode: "image" }, payload: { copyMode: "image_path", ocrEngine: "local" }, mode: "image_path", reason: null },
    { name: "an unknown shortcut mode falls back to the setting", settings: { screenshot_copy_mode: "none" }, payload: { copyMode: "gif" }, mode: "none", reason: null },
    { name: "annotating copies nothing", settings: { screenshot_copy_mode: "image" }, payload: {}, annotate: true, mode: "none", reason: null },
    { name: "text while the built-in engine loads saves only", settings: { screenshot_copy_mode: "ocr_plaintext" }, phase: "loading", payload: {}, mode: "none", reason: "screenshot_output_shortcut_local_not_ready" },
    { name: "text with OCR off saves only", settings: { screenshot_copy_mode: "ocr_plaintext", ocr_enabled: false }, payload: {}, mode: "none", reason: "screenshot_output_shortcut_ocr_disabled" },
    { name: "a shortcut of another engine saves only", settings: { screenshot_copy_mode: "image" }, payload: { copyMode: "ocr_markdown", ocrEngine: "ollama" }, mode: "none", reason: "screenshot_output_shortcut_engine_changed" },
    { name: "Markdown from the built-in engine saves only", settings: {}, payload: { copyMode: "ocr_markdown", ocrEngine: "local" }, mode: "none", reason: "screenshot_output_shortcut_markdown_unavailable" },
    { name: "text from a built-in engine that is ready", settings: { screenshot_copy_mode: "ocr_plaintext" }, payload: {}, mode: "ocr_plaintext", reason: null },
    { name: "a recording's mode wins over the shortcut's", settings: { screenshot_copy_mode: "image" }, payload: { copyMode: "image", ocrEngine: "ollama" }, recording: "image_path", mode: "image_path", reason: null },
    { name: "a recording's text mode is still checked", settings: { screenshot_copy_mode: "ocr_plaintext" }, phase: "loading", payload: {}, recording: "ocr_plaintext", mode: "none", reason: "screenshot_output_shortcut_local_not_ready" },
  ];
  it.each(cases)("$name", async (c) => {
    await setUp(c.settings, c.phase);
    const decision = decideOutput(c.payload, c.annotate === true, c.recording ?? null);
    expect(decision.mode).toBe(c.mode);
    expect(decision.reason).toBe(c.reason);
    expect(decision.suppressOcr).toBe(c.reason !== null);
  });
});
