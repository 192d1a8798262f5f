// How the main window drives its content recording: the toggle (recording shortcut and the
// panel's button), finishing with one clipboard write, and the clipboard collection's items of
// the running session. The HUD's buttons arrive through the HUD publisher.
import { showMainWindow, writeClipboardText } from "../../desktop/api";
import { notifyError, toast } from "../../feedback/toast";
import type { Translator } from "../../i18n/catalogue";
import { listen } from "../../ipc";
import { isTextMode, normalizeSources, RecordingSessionStore, type FlushTarget, type RecordingFormat } from "../../recording-session/recordingSession";
import { recordingSession } from "../../recording-session/hudPublisher";
import { displayPath } from "../../records";

/** The settings a recording reads, as the settings store holds them. */
export interface RecordingSettings {
  screenshot_merge_shortcut_enabled: boolean;
  recording_sources: unknown;
  clipboard_collection_enabled: boolean;
  screenshot_copy_mode: string;
  ocr_enabled: boolean;
}

export interface RecordingInput {
  sessionId: string;
  action: string;
  id: string;
  text: string | null;
  format: string;
}

export interface RecordingEnvironment {
  settings: () => RecordingSettings;
  t: () => Translator;
  target: () => FlushTarget;
  write?: (text: string, captureId: string | null) => Promise<boolean>;
}

const OCR_MODES = new Set(["ocr_markdown", "ocr_plaintext"]);
let installed: RecordingEnvironment | null = null;

/** The panel's main button: the toggle of this page's recording. */
export function toggleThisPageRecording(): Promise<void> {
  return installed ? toggleRecording(installed) : Promise.resolve();
}

/** Copies the session's texts when nothing is pending; shows the outcome. */
export async function finishRecording(env: RecordingEnvironment, store: RecordingSessionStore = recordingSession): Promise<void> {
  const write = env.write ?? ((text, captureId) => writeClipboardText({ text, captureId }));
  try {
    const copied = await store.flush(env.target, write);
    if (copied !== null && copied > 0)
      toast({ kind: "success", text: env.t()("screenshot_merge_copied", copied), visibleWindowOnly: true });
  } catch (error) {
    // The session stays in "error" with its items; finishing again retries the copy.
    console.error("[clipboard] Copy failed:", error);
    const text = env.t()("msg_copy_failed");
    toast({ kind: "error", text });
    notifyError(text, text);
  }
}

/** The recording shortcut and the panel's main button. */
export async function toggleRecording(env: RecordingEnvironment, store: RecordingSessionStore = recordingSession): Promise<void> {
  const phase = store.getSnapshot().phase;
  if (phase === "recording" || phase === "error") {
    store.stop();
    await finishRecording(env, store);
    return;
  }
  if (phase === "finishing" || phase === "copying") return;
  const s = env.settings();
  if (!s.screenshot_merge_shortcut_enabled) return;
  const sources = normalizeSources(s.recording_sources, s.clipboard_collection_enabled);
  const t = env.t();
  if (!sources.screenshot && !sources.paste && !sources.path_reference && !sources.clipboard) {
    toast({ kind: "info", text: t("recording_sources_required") });
    return;
  }
  const mode = s.screenshot_copy_mode;
  if (sources.screenshot && (!isTextMode(mode) || (OCR_MODES.has(mode) && !s.ocr_enabled))) {
    await showMainWindow().catch(() => undefined);
    toast({ kind: "info", text: t("screenshot_merge_requires_text") });
    return;
  }
  store.start(mode, sources);
}

/** One clipboard-collection item of the running session. */
export function applyRecordingInput(input: RecordingInput, env: RecordingEnvironment, store: RecordingSessionStore = recordingSession): void {
  if (input.sessionId !== store.getSnapshot().sessionId) return;
  if (input.action === "begin") {
    if (env.settings().clipboard_collection_enabled) store.beginInput(input.id, "clipboard", input.sessionId);
    return;
  }
  if (input.action === "complete" && input.text !== null && input.text !== undefined) {
    const format: RecordingFormat = input.format === "path" ? "path" : "text";
    const text = format === "path" ? input.text.split("\n").map(displayPath).join("\n") : input.text;
    store.complete(input.id, text, format);
    return;
  }
  store.cancelPending(input.id);
}

/**
 * Attaches the page's recording listeners once: the toggle, the clipboard inputs, and a finish
 * attempt whenever the session is finishing (after stop and after every item that closes).
 */
export function installRecordingController(env: RecordingEnvironment, store: RecordingSessionStore = recordingSession): () => void {
  installed = env;
  let stopped = false;
  const undo: Array<() => void> = [];
  const attach = (p: Promise<() => void>) =>
    p.then(
      (stop) => (stopped ? stop() : undo.push(stop)),
      (error) => console.error("Unable to listen for screenshot recording:", error),
    );
  attach(listen("screenshot-recording-toggle", () => void toggleRecording(env, store)));
  attach(listen<RecordingInput>("content-recording-input", (e) => applyRecordingInput(e.payload, env, store)));
  let lastRevision = -1;
  const unsubscribe = store.subscribe(() => {
    const s = store.getSnapshot();
    if (s.phase !== "finishing" || s.revision === lastRevision) return;
    lastRevision = s.revision;
    void finishRecording(env, store);
  });
  return () => {
    stopped = true;
    if (installed === env) installed = null;
    unsubscribe();
    for (const stop of undo) stop();
  };
}
