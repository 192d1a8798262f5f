// One recognition run: the built-in engine (boxes assembled into text here) or a model server
// (streamed text). Every run has its own request id; aborting cancels it in the back end, and
// the end of a run always releases the id.
import { Channel } from "../ipc";
import { translate } from "../i18n/catalogue";
import { toPlainText } from "../records";
import { readImageBlob, segmentImage, stageOcrImage } from "./imageIo";
import { assembleLocalOcrText, localOcrLines, mergeSliceBlocks, type OcrBlock, type OcrLine, type OcrSlice, type ReadingOrder, type TextFormat } from "./localOcrText";
import { cancelOcr, finishOcrRequest, initializeLocalOcr, recognizeLocalOcrBinary, recognizeLocalOcrFile, streamOcr, type LocalOcrAnswer } from "./api";

export type PromptProfile = "generic" | "glm_ocr" | "hunyuan_ocr";
export type PromptOutput = "raw" | "plaintext" | "spotting";
export interface PromptPlan {
  prompt: string;
  profile: PromptProfile;
  output: PromptOutput;
}

export interface Provenance {
  engine: string;
  model: string;
  promptName: string;
  promptText: string;
  promptPlan?: PromptPlan;
}

export const LOCAL_PROVENANCE: Provenance = { engine: "local", model: "PP-OCRv6 Small", promptName: "PP-OCRv6 · 内置", promptText: "" };

export interface ImageSource {
  blob?: Blob;
  path?: string;
  assetFilePk?: number;
}

export interface RunInput {
  engine: string;
  model: string;
  host: string;
  numCtx: number;
  plan: PromptPlan;
  image: ImageSource;
  captureId: string | null;
  segmentHeight: number;
  segmenting: boolean;
  readingOrder: ReadingOrder;
  textFormat: TextFormat;
  signal: AbortSignal;
  /** Streamed text so far (model servers with raw output). */
  onText?: (text: string) => void;
  onProgress?: (index: number, count: number) => void;
  /** The built-in engine's lines with their boxes in image pixels, before the text is assembled. */
  onLines?: (lines: OcrLine[]) => void;
}

export class RecognitionError extends Error {
  constructor(
    message: string,
    readonly partialText = "",
    readonly cancelled = false,
  ) {
    super(message);
  }
}

export const LOCAL_CANCELLED = "Local OCR was cancelled";

export function newRequestId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `req-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function imageBlob(image: ImageSource): Promise<Blob> {
  if (image.blob) return Promise.resolve(image.blob);
  if (typeof image.assetFilePk !== "number" && !image.path) return Promise.reject(new Error("无法读取图片"));
  return readImageBlob(image);
}

/** The image cut into segments (PNG blobs with their top offsets); one piece when no cut is due. */
async function segmentsOf(blob: Blob, segmenting: boolean, segmentHeight: number): Promise<Array<{ top: number; height: number; blob: Blob }>> {
  if (!segmenting) return [{ top: 0, height: 0, blob }];
  try {
    return await segmentImage(blob, segmentHeight);
  } catch (error) {
    // A failure to cut uses the whole image.
    console.warn("Image segmenting failed; recognising the whole image", error);
    return [{ top: 0, height: 0, blob }];
  }
}

const blobBytes = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());
const isCancellation = (error: unknown) => /cancel/i.test(String(error instanceof Error ? error.message : error));

async function runLocal(input: RunInput, requestId: string): Promise<string> {
  await initializeLocalOcr({ captureId: input.captureId });
  const readBlocks = (answer: LocalOcrAnswer | null): OcrBlock[] => {
    const blocks = answer?.blocks;
    return Array.isArray(blocks) ? (blocks as OcrBlock[]) : [];
  };
  const hasLocator = typeof input.image.assetFilePk === "number" || !!input.image.path;
  if (!input.segmenting && hasLocator) {
    try {
      const answer = await recognizeLocalOcrFile({
        request: { path: input.image.path ?? null, assetFilePk: input.image.assetFilePk ?? null, requestId, captureId: input.captureId },
      });
      return localText(readBlocks(answer), input);
    } catch (error) {
      if (input.signal.aborted || isCancellation(error)) throw new RecognitionError(LOCAL_CANCELLED, "", true);
      console.warn("Local OCR by file failed; sending the image", error);
    }
  }
  const pieces = await segmentsOf(await imageBlob(input.image), input.segmenting, input.segmentHeight);
  const slices: OcrSlice[] = [];
  for (const [index, piece] of pieces.entries()) {
    if (input.signal.aborted) throw new RecognitionError(LOCAL_CANCELLED, "", true);
    input.onProgress?.(index + 1, pieces.length);
    const headers: Record<string, string> = { "x-ocr-request-id": requestId };
    if (input.captureId) headers["x-capture-id"] = input.captureId;
    try {
      const answer = await recognizeLocalOcrBinary(await blobBytes(piece.blob), { headers });
      slices.push({ startY: piece.top, height: piece.height, blocks: readBlocks(answer) });
    } catch (error) {
      if (input.signal.aborted || isCancellation(error)) throw new RecognitionError(LOCAL_CANCELLED, "", true);
      throw error;
    }
  }
  return localText(slices.length === 1 ? slices[0].blocks : mergeSliceBlocks(slices), input);
}

function localText(blocks: OcrBlock[], input: RunInput): string {
  const text = assembleLocalOcrText(blocks, input.readingOrder, input.textFormat);
  input.onLines?.(localOcrLines(blocks, input.readingOrder));
  return text;
}

const FENCE_ONLY = /^\s*(?:(?:`{3,}|~{3,})(?:markdown|md|text|plaintext)?\s*)*$/;


const collapse = (line: string) => line.replace(/\s+/g, " ").trim();

/** Joins the texts of overlapping segments, writing their shared lines once. */
export function joinSegmentTexts(texts: string[]): string {
  let joined = texts[0] ?? "";
  for (const next of texts.slice(1)) {
    const a = joined.split("\n");
    const b = next.split("\n");
    let shared = 0;
    for (let n = Math.min(10, a.length, b.length); n >= 1; n--) {
      const tail = a.slice(a.length - n).map(collapse);
      const head = b.slice(0, n).map(collapse);
      if (tail.every((line, i) => line !== "" && line === head[i])) {
        shared = n;
        break;
      }
    }
    if (shared > 0) {
      joined = [...a, ...b.slice(shared)].join("\n");
      continue;
    }
    const last = a[a.length - 1] ?? "";
    const candidates = b.map((line, index) => ({ line, index })).filter((c) => c.line.trim() !== "").slice(0, 10);
    let continueAt = -1;
    for (const c of candidates) {
      const n = Math.min(last.length, c.line.length);
      const k = Math.floor(0.6 * n);
      if (k > 3 && (last.includes(c.line.slice(0, k)) || c.line.includes(last.slice(0, k)))) {
        continueAt = c.index;
        break;
      }
    }
    joined = continueAt >= 0 ? [...a, ...b.slice(continueAt + 1)].join("\n") : `${joined}\n${next}`;
  }
  return joined;
}

async function runRemote(input: RunInput, requestId: string): Promise<string> {
  if (!input.model) throw new RecognitionError("No remote OCR model selected");
  const pieces = await segmentsOf(await imageBlob(input.image), input.segmenting, input.segmentHeight);
  const texts: string[] = [];
  const stream = input.plan.output === "raw";
  for (const [index, piece] of pieces.entries()) {
    if (input.signal.aborted) throw new RecognitionError("cancelled", texts.join("\n"), true);
    input.onProgress?.(index + 1, pieces.length);
    const imageId = await stageOcrImage(piece.blob, requestId);
    const channel = new Channel<{ kind?: string; text?: string }>();
    let received = "";
    channel.onmessage = (message) => {
      if (message?.kind !== "chunk" || typeof message.text !== "string") return;
      received += message.text;
      if (stream) input.onText?.([...texts, received].join("\n"));
    };
    let full: string;
    try {
      full = await streamOcr({
        requestId,
        captureId: input.captureId,
        engine: input.engine,
        host: input.host,
        model: input.model,
        prompt: input.plan.prompt,
        images: [],
        imageIds: [imageId],
        numCtx: input.numCtx,
        ocrProfile: input.plan.profile === "generic" ? null : input.plan.profile,
        onEvent: channel,
      });
    } catch (error) {
      const partial = [...texts, received].filter(Boolean).join("\n");
      throw new RecognitionError(String(error instanceof Error ? error.message : error), partial, input.signal.aborted);
    }
    const text = typeof full === "string" ? full : received;
    if (input.plan.profile !== "generic" && FENCE_ONLY.test(text)) throw new RecognitionError("OCR_INVALID_OUTPUT", text);
    texts.push(text);
  }
  const joined = joinSegmentTexts(texts);
  const result = input.plan.output === "plaintext" ? toPlainText(joined) : joined;
  if (!stream) input.onText?.(result);
  return result;
}

/** Runs one recognition; rejects with RecognitionError (its partial text kept) on failure. */
export async function runRecognition(input: RunInput): Promise<string> {
  const requestId = newRequestId();
  const onAbort = () => {
    cancelOcr({ requestId }).catch((error) => console.error("cancel_ocr failed", error));
  };
  input.signal.addEventListener("abort", onAbort, { once: true });
  try {
    return input.engine === "local" ? await runLocal(input, requestId) : await runRemote(input, requestId);
  } catch (error) {
    if (error instanceof RecognitionError) throw error;
    throw new RecognitionError(String(error instanceof Error ? error.message : error), "", input.signal.aborted);
  } finally {
    input.signal.removeEventListener("abort", onAbort);
    finishOcrRequest({ requestId }).catch((error) => console.error("finish_ocr_request failed", error));
  }
}

const GLM_NAME = /^glm[-_]?ocr(?:$|[.:_-])/i;
const HUNYUAN_NAME = /^hunyuan[-_]?ocr(?:$|[.:_-])/i;

/** The prompt profile of a model: the setting, else the model list's family, else its file name. */
export function promptProfile(setting: string, engine: string, model: string, models: Array<{ name: string; family?: unknown; model_path?: unknown }>): PromptProfile {
  if (engine === "local") return "generic";
  if (setting === "generic" || setting === "glm_ocr" || setting === "hunyuan_ocr") return setting;
  const entry = models.find((m) => m.name === model);
  const family = typeof entry?.family === "string" ? entry.family.toLowerCase().replace(/[-_]/g, "") : "";
  if (family === "glmocr") return "glm_ocr";
  if (family === "hunyuanocr") return "hunyuan_ocr";
  if (family && family !== "hunyuanvl") return "generic";
  const path = typeof entry?.model_path === "string" ? entry.model_path : "";
  const name = path ? path.split(/[\\/]/).pop() ?? "" : model;
  if (GLM_NAME.test(name)) return "glm_ocr";
  if (HUNYUAN_NAME.test(name)) return "hunyuan_ocr";
  return "generic";
}

const PROMPT_PRESETS = ["general", "table", "code", "formula", "plaintext"] as const;
const HUNYUAN_PROMPTS: Partial<Record<(typeof PROMPT_PRESETS)[number], string>> = {
  general: "提取图片中所有内容，按阅读顺序用 Markdown 输出。保留页眉、页脚和重复文字，表格用 HTML，公式用 LaTeX。不要解释。",
  table: "把图中的表格解析为HTML。",
  formula: "识别图片中的公式，用LaTeX格式表示。",
};
const HUNYUAN_SPOTTING =
  '检测并识别图片中的所有文字，以 JSON 数组输出，每项为 {"box": [xmin, ymin, xmax, ymax], "text": "文字"}，坐标归一化到 0..1000。不要解释。';

/** The prompt and output handling for a preset (or a custom prompt) under a profile. */
export function promptPlan(profile: PromptProfile, preset: string, customPrompt: string, language: string): PromptPlan {
  if (preset === "custom") return { prompt: customPrompt, profile, output: "raw" };
  const p = PROMPT_PRESETS.find((known) => known === preset) ?? "general";
  if (profile === "glm_ocr") {
    const prompt = p === "table" ? "Table Recognition:" : p === "formula" ? "Formula Recognition:" : "Text Recognition:";
    return { prompt, profile, output: p === "plaintext" ? "plaintext" : "raw" };
  }
  if (profile === "hunyuan_ocr") {
    if (p === "plaintext") return { prompt: HUNYUAN_SPOTTING, profile, output: "spotting" };
    const prompt = HUNYUAN_PROMPTS[p] ?? translate("zh_CN", "prompt_code");
    return { prompt, profile, output: "raw" };
  }
  return { prompt: translate(language, `prompt_${p}`), profile, output: "raw" };
}
