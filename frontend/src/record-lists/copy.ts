// Copies from the previews and lists: the clipboard write, then the kind's success text. A
// writer that answers false (the write was superseded) shows nothing; a failure says so.
import { translate, type MessageKey } from "../i18n/catalogue";
import { toast } from "../feedback/toast";
import { copyImageToClipboard, writeClipboardText } from "../desktop/api";
import { currentSettings } from "../app-settings";
import { noteTipAction, RECOGNIZED_COPIED } from "../workspace-preferences/onboardingPreferences";

const tr = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

async function report(write: () => Promise<unknown>, success: MessageKey, ...args: unknown[]): Promise<boolean> {
  try {
    const answer = await write();
    if (answer === false) return false;
    toast({ kind: "success", text: tr(success, ...args) });
    return true;
  } catch (error) {
    console.error("[copy] failed", error);
    toast({ kind: "error", text: tr("msg_copy_failed") });
    return false;
  }
}

export function copyText(text: string, success: MessageKey = "msg_copied_text", ...args: unknown[]): Promise<boolean> {
  return report(() => writeClipboardText({ text }), success, ...args);
}

/** Files as a file manager pastes them (`text/uri-list`), their paths as the text beside. */
export function copyFiles(paths: string[], success: MessageKey = "msg_copied_file"): Promise<boolean> {
  return report(() => writeClipboardText({ text: paths.join("\n"), paths }), success, paths.length);
}

/** Recognized text as plain text; a copy that worked counts toward the guide's copy tip. */
export async function copyRecognizedText(text: string): Promise<boolean> {
  const copied = await copyText(text, "msg_copied_recognized_plain");
  if (copied) noteTipAction(RECOGNIZED_COPIED);
  return copied;
}

export function copyImage(path: string, assetFilePk?: number | null, success: MessageKey = "msg_copied_image"): Promise<boolean> {
  return report(() => copyImageToClipboard(typeof assetFilePk === "number" ? { path, assetFilePk } : { path }), success);
}

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif", "bmp", "avif", "tif", "tiff"];

/** Whether a file path names an image the clipboard can take (by its extension, any case). */
export function isImagePath(path: string | null | undefined): boolean {
  if (!path) return false;
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 && IMAGE_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}
