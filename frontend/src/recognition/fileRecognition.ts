// One image file recognised with the engine the settings choose, for features that keep
// their own results (the PDF workspace): the text and the name of the prompt that made it.
import { ensureLocalEngine, hostFor } from "./engineStatus";
import { promptPlan, promptProfile, runRecognition } from "./recognition";
import { localOcrLayout, type OcrLine } from "./localOcrText";
import { toPlainText } from "../records";
import { currentSettings, engineHost, engineModel } from "../app-settings";

export interface FileRecognition {
  text: string;
  promptName: string;
  /** The built-in engine's lines with their boxes in the image's pixels; null from a model server. */
  lines: OcrLine[] | null;
}

/** `onText` receives the text streamed so far, where the engine streams it. */
export async function recogniseImageFile(path: string, signal: AbortSignal, onText?: (text: string) => void): Promise<FileRecognition> {
  const s = currentSettings();
  const local = s.ocr_engine === "local";
  if (local) await ensureLocalEngine(true);
  const model = local ? "" : engineModel(s);
  const profile = promptProfile(String(s.ocr_prompt_profile), s.ocr_engine, model, []);
  const plan = local
    ? { prompt: "", profile, output: "raw" as const }
    : promptPlan(profile, String(s.ocr_prompt_preset), String(s.custom_prompt), String(s.language));
  let lines: OcrLine[] | null = null;
  const text = await runRecognition({
    engine: s.ocr_engine,
    model,
    host: hostFor(s.ocr_engine, engineHost(s)),
    numCtx: s.ocr_engine === "ollama" ? Number(s.ollama_num_ctx) || 0 : 0,
    plan,
    image: { path },
    captureId: null,
    segmentHeight: Number(s.segment_height) || 2000,
    segmenting: s.enable_segment !== false,
    ...localOcrLayout(s),
    signal,
    onText,
    onLines: (read) => (lines = read),
  });
  return { text: local ? text : toPlainText(text), promptName: local ? "local_ocr_label" : String(s.ocr_prompt_preset), lines };
}
