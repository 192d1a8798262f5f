// Image input and output shared by every record view: reading image bytes (by asset, path or
// thumbnail, or from the clipboard), saving and staging images for recognition,
// and cutting tall images into overlapping segments for OCR.
import { saveAnnotatedImageBinary, saveImportedOcrImageBinary, saveOcrImageBinary, stageOcrImageBinary, type SavedImage } from "../records/images";
import { readClipboardImageBytes, readImageAssetBytes, readImageFileBytes, readImageThumbnailBytes } from "../desktop/api";
import { ErrorCodes, hasErrorCode } from "../ipc";

/** The image type a file name's extension stands for; PNG for anything unknown. */
export function imageMimeType(pathOrName: string): string {
  const name = pathOrName.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  switch (ext) {
    case "jpg":
    case "jpeg":
      return "image/jpeg";
    case "gif":
      return "image/gif";
    case "bmp":
      return "image/bmp";
    case "webp":
      return "image/webp";
    case "svg":
      return "image/svg+xml";
    case "ico":
      return "image/x-icon";
    case "tif":
    case "tiff":
      return "image/tiff";
    case "avif":
      return "image/avif";
    case "heic":
      return "image/heic";
    default:
      return "image/png";
  }
}

/** What the savers accept: raw bytes, a blob, a data URL or bare base64 text. */
export type ImageInput = Uint8Array | ArrayBuffer | Blob | string;

export interface DecodedImage {
  bytes: Uint8Array;
  type: string;
}

const DATA_URL = /^data:([^;,]*)(?:;[^,]*)?;base64,/i;

function base64Bytes(text: string): Uint8Array {
  const clean = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/_-]*={0,2}$/.test(clean)) throw new Error("invalid base64 image data");
  const binary = atob(clean.replace(/-/g, "+").replace(/_/g, "/"));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The bytes and type of any image input; a data URL without a type, and bare base64, count as PNG. */
export async function decodeImageInput(input: ImageInput): Promise<DecodedImage> {
  if (input instanceof Uint8Array) return { bytes: input, type: "image/png" };
  if (input instanceof ArrayBuffer) return { bytes: new Uint8Array(input), type: "image/png" };
  if (typeof Blob !== "undefined" && input instanceof Blob) {
    return { bytes: new Uint8Array(await input.arrayBuffer()), type: input.type || "image/png" };
  }
  if (typeof input !== "string") throw new Error("unsupported image input");
  const match = DATA_URL.exec(input);
  if (match) return { bytes: base64Bytes(input.slice(match[0].length)), type: match[1].trim().toLowerCase() || "image/png" };
  if (/^data:/i.test(input)) throw new Error("only base64 data URLs are accepted");
  return { bytes: base64Bytes(input), type: "image/png" };
}

const toBlob = (bytes: Uint8Array, type: string) => new Blob([bytes as BlobPart], { type });

/** Where an image is read from: its asset when known (preferred), else its file path. */
export interface ImageLocator {
  assetFilePk?: number | null;
  path?: string | null;
}

/** The image's bytes as a blob typed by its file name. */
export async function readImageBlob(image: ImageLocator): Promise<Blob> {
  if (typeof image.assetFilePk === "number") {
    const bytes = await readImageAssetBytes({ assetFilePk: image.assetFilePk });
    return toBlob(bytes, image.path ? imageMimeType(image.path) : "image/png");
  }
  if (image.path) return toBlob(await readImageFileBytes({ path: image.path }), imageMimeType(image.path));
  throw new Error("no image path or asset");
}

/** A PNG thumbnail of the image. */
export async function readImageThumbnail(image: ImageLocator): Promise<Blob> {
  const bytes = await readImageThumbnailBytes({ path: image.path ?? null, assetFilePk: image.assetFilePk ?? null });
  return toBlob(bytes, "image/png");
}

export type ClipboardImageErrorCode =
  | "clipboard_image_missing"
  | "clipboard_content_changed"
  | "clipboard_image_unavailable"
  | "clipboard_open_failed"
  | "clipboard_lock_failed"
  | "clipboard_data_too_small"
  | "clipboard_data_too_large"
  | "clipboard_decode_failed"
  | "png_encode_failed"
  | "clipboard_read_failed";

// Checked in order: the first rule with a phrase in the lower-cased error text wins.
const CLIPBOARD_RULES: Array<[ClipboardImageErrorCode, string[]]> = [
  ["clipboard_image_missing", ["contains no image", "no image"]],
  ["clipboard_content_changed", ["content changed"]],
  ["clipboard_image_unavailable", ["advertised clipboard image"]],
  ["clipboard_open_failed", ["open clipboard", "clipboard after retries"]],
  ["clipboard_lock_failed", ["lock clipboard"]],
  ["clipboard_data_too_small", ["data too small"]],
  ["clipboard_data_too_large", ["data too large"]],
  ["clipboard_decode_failed", ["decode"]],
  ["png_encode_failed", ["encode png"]],
];

/** The classification of a clipboard read error (its text is only read, never passed on). */
export function classifyClipboardImageError(error: unknown): ClipboardImageErrorCode {
  const text = (error instanceof Error ? error.message : String(error)).toLowerCase();
  for (const [code, phrases] of CLIPBOARD_RULES) if (phrases.some((p) => text.includes(p))) return code;
  return "clipboard_read_failed";
}

export type ClipboardImageResult =
  | { status: "image"; blob: Blob }
  | { status: "superseded" }
  | { status: "error"; code: ClipboardImageErrorCode; error: unknown };

export interface ClipboardReadOptions {
  captureId?: string;
  expectedSequence?: number;
  baselineSequence?: number;
}

/** The clipboard's image as a PNG blob; a newer capture that took over answers "superseded". */
export async function readClipboardImage(options?: ClipboardReadOptions): Promise<ClipboardImageResult> {
  try {
    const bytes = await readClipboardImageBytes(options ? { ...options } : {});
    return { status: "image", blob: toBlob(bytes, "image/png") };
  } catch (error) {
    if (hasErrorCode(error, ErrorCodes.SCREENSHOT_CAPTURE_SUPERSEDED)) return { status: "superseded" };
    return { status: "error", code: classifyClipboardImageError(error), error };
  }
}

export type { SavedImage };

/** Saves a captured image for recognition and history. */
export async function saveOcrImage(input: ImageInput, fileName: string, captureId?: string | null): Promise<SavedImage> {
  const { bytes } = await decodeImageInput(input);
  const headers: Record<string, string> = { "x-ocr-filename": fileName };
  if (captureId) headers["x-capture-id"] = captureId;
  return saveOcrImageBinary(bytes, { headers });
}

/** Saves an image the user imported. */
export async function saveImportedImage(input: ImageInput, fileName: string): Promise<SavedImage> {
  const { bytes } = await decodeImageInput(input);
  return saveImportedOcrImageBinary(bytes, { headers: { "x-ocr-filename": fileName } });
}

/** Saves an annotated copy of an image. */
export async function saveAnnotatedImage(input: ImageInput, fileName: string): Promise<SavedImage> {
  const { bytes } = await decodeImageInput(input);
  return saveAnnotatedImageBinary(bytes, { headers: { "x-ocr-filename": fileName } });
}

/** Hands an image (or one segment of it) to a recognition request; answers the staged image's id. */
export async function stageOcrImage(input: ImageInput, requestId: string): Promise<string> {
  const { bytes } = await decodeImageInput(input);
  return stageOcrImageBinary(bytes, { headers: { "x-ocr-request-id": requestId } });
}


export interface Segment {
  top: number;
  height: number;
}

const SEGMENT_OVERLAP = 200;
const MIN_SEGMENT = 500;
export const DEFAULT_SEGMENT_HEIGHT = 2000;

/**
 * Where a tall image is cut for recognition: only an image taller than three times its width is
 * cut, into pieces of max(segment height, 500) px from the top, each starting 200 px before the
 * end of the previous one; a rest shorter than the overlap is already inside the last piece.
 */
export function segmentPlan(width: number, imageHeight: number, segmentHeight = DEFAULT_SEGMENT_HEIGHT): Segment[] {
  const whole = [{ top: 0, height: imageHeight }];
  if (!(width > 0) || !(imageHeight > 3 * width)) return whole;
  const piece = Math.max(Number.isFinite(segmentHeight) ? segmentHeight : DEFAULT_SEGMENT_HEIGHT, MIN_SEGMENT);
  const segments: Segment[] = [];
  for (let top = 0; ; top += piece - SEGMENT_OVERLAP) {
    const h = Math.min(piece, imageHeight - top);
    segments.push({ top, height: h });
    if (top + h >= imageHeight || imageHeight - (top + piece - SEGMENT_OVERLAP) < SEGMENT_OVERLAP) break;
  }
  return segments;
}

export interface ImageSegment extends Segment {
  blob: Blob;
}

/**
 * The image cut into PNG segments with their start rows; the whole image as one piece when no cut
 * is due, or when this page cannot decode images (height 0 then: unknown).
 */
export async function segmentImage(blob: Blob, segmentHeight = DEFAULT_SEGMENT_HEIGHT): Promise<ImageSegment[]> {
  if (typeof createImageBitmap !== "function") return [{ top: 0, height: 0, blob }];
  const bitmap = await createImageBitmap(blob);
  try {
    const plan = segmentPlan(bitmap.width, bitmap.height, segmentHeight);
    if (plan.length <= 1) return [{ top: 0, height: plan[0]?.height ?? 0, blob }];
    const pieces: ImageSegment[] = [];
    for (const segment of plan) {
      const canvas = document.createElement("canvas");
      canvas.width = bitmap.width;
      canvas.height = segment.height;
      canvas.getContext("2d")!.drawImage(bitmap, 0, segment.top, bitmap.width, segment.height, 0, 0, bitmap.width, segment.height);
      const piece = await new Promise<Blob>((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("segment encode failed"))), "image/png"));
      pieces.push({ top: segment.top, height: segment.height, blob: piece });
    }
    return pieces;
  } finally {
    bitmap.close();
  }
}
