// Content arriving at the text pane by paste, drop or the file chooser, sorted into what it is:
// files to reference, images to import, or text for the draft.
import { errorText } from "../../feedback/failureNotice";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { listen } from "../../ipc";
import { toast } from "../../feedback/toast";
import { importImages } from "./imageImport";
import { runPathReference, runTextPasteShortcut } from "./inputFlows";
import { importSetRefusal, isEmptyClipboardError, isImageFile, mapLimited, PATH_LIMIT, pathLines } from "./inputRules";
import { checkPathExists, readClipboardFiles, readClipboardImageBytes, readClipboardText, resolveDroppedPaths } from "../../desktop/api";
import { currentSettings } from "../../app-settings";

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

/** A failure the user can act on, by its message key. */
class InputError extends Error {
  constructor(readonly key: MessageKey) {
    super(key);
  }
}

export function showInputError(error: unknown): void {
  const key = error instanceof InputError ? error.key : /path_drop_limit|path_drop_unavailable|image_import_total_too_large|content_input_clipboard_changed/.exec(errorText(error))?.[0];
  toast({ kind: "warning", key: "content-input", text: t((key as MessageKey | undefined) ?? "content_input_read_failed"), durationMs: 5000 });
}

/** Text that names existing files becomes those paths; null when it is text to keep. */
export async function existingPaths(text: string): Promise<string[] | null> {
  const paths = pathLines(text);
  if (!paths) return null;
  const exists = await mapLimited(paths, 8, async (path) => (await checkPathExists({ path })) === true);
  return exists.every(Boolean) ? paths : null;
}

export type InputContent = { paths: string[] } | { images: File[] } | { text: string } | { empty: true };

/** What the clipboard holds, for a paste into the content input. */
export async function readClipboardContent(): Promise<InputContent> {
  const first = await readClipboardFiles();
  let content: InputContent;
  if (first.paths.length > PATH_LIMIT) throw new InputError("path_drop_limit");
  if (first.paths.length > 0) content = { paths: first.paths };
  else {
    let image: Uint8Array | null = null;
    try {
      image = await readClipboardImageBytes();
    } catch (error) {
      const message = errorText(error);
      if (!/no image/i.test(message) && !isEmptyClipboardError(message)) throw error;
    }
    if (image && image.byteLength > 0) {
      content = { images: [new File([image.slice().buffer as ArrayBuffer], "clipboard.png", { type: "image/png" })] };
    } else {
      let text = "";
      try {
        text = String(await readClipboardText());
      } catch (error) {
        if (!isEmptyClipboardError(errorText(error))) throw error;
      }
      content = text ? { text } : { empty: true };
    }
  }
  const again = await readClipboardFiles();
  if (JSON.stringify(again.revision) !== JSON.stringify(first.revision)) throw new InputError("content_input_clipboard_changed");
  return content;
}

/** What a drop holds: files (images or paths), else its text or URI list. */
export async function dropContent(transfer: DataTransfer): Promise<InputContent> {
  const files = [...transfer.files];
  if (files.length > PATH_LIMIT) throw new InputError("path_drop_limit");
  if (files.length > 0) {
    if (files.every(isImageFile)) {
      if (importSetRefusal(files) === "IMAGE_IMPORT_TOTAL_TOO_LARGE") throw new InputError("image_import_total_too_large");
      return { images: files };
    }
    try {
      return { paths: await resolveDroppedPaths(files.map((f) => ({ name: f.name, size: f.size })), transfer.getData("text/uri-list")) };
    } catch {
      throw new InputError("path_drop_unavailable");
    }
  }
  const text = transfer.getData("text/uri-list") || transfer.getData("text/plain");
  return text ? { text } : { empty: true };
}

/** Files picked in the chooser: all images go to the import, anything else is referenced. */
export async function chosenContent(files: File[]): Promise<InputContent> {
  if (files.length === 0) return { empty: true };
  if (files.every(isImageFile)) {
    if (importSetRefusal(files) === "IMAGE_IMPORT_TOTAL_TOO_LARGE") throw new InputError("image_import_total_too_large");
    return { images: files };
  }
  if (files.length > PATH_LIMIT) throw new InputError("path_drop_limit");
  // The page sees no paths of chosen files; the back end matches them by name and size.
  try {
    return { paths: await resolveDroppedPaths(files.map((f) => ({ name: f.name, size: f.size })), "") };
  } catch {
    throw new InputError("path_drop_unavailable");
  }
}

/**
 * Sends files and images on; answers the text that should go into the draft (text that does not
 * name existing files), or null when nothing is left for the draft.
 */
export async function deliver(content: InputContent): Promise<string | null> {
  if ("empty" in content) {
    toast({ kind: "warning", key: "content-input", text: t("content_input_empty") });
    return null;
  }
  if ("images" in content) {
    importImages(content.images);
    return null;
  }
  if ("paths" in content) {
    await runPathReference({ paths: content.paths });
    return null;
  }
  const paths = await existingPaths(content.text);
  if (paths) {
    await runPathReference({ paths });
    return null;
  }
  return content.text;
}

/** The shortcut events of the back end: text paste and path reference. */
export function installContentInputListeners(): () => void {
  const undo = [
    listen("text-paste-shortcut-triggered", (event) => void runTextPasteShortcut(event.payload)),
    listen("path-reference-shortcut-triggered", (event) => void runPathReference({ shortcutContext: event.payload ?? null })),
  ];
  return () => {
    for (const u of undo) void u.then((f) => f());
  };
}

/** A drop on the file-reference pane: every dropped file (images too) is referenced by its path. */
export async function dropPaths(transfer: DataTransfer): Promise<void> {
  const files = [...transfer.files];
  if (files.length > PATH_LIMIT) throw new InputError("path_drop_limit");
  let paths: string[] | null;
  if (files.length > 0) {
    try {
      paths = await resolveDroppedPaths(files.map((f) => ({ name: f.name, size: f.size })), transfer.getData("text/uri-list"));
    } catch {
      throw new InputError("path_drop_unavailable");
    }
  } else {
    paths = await existingPaths(transfer.getData("text/uri-list") || transfer.getData("text/plain"));
  }
  if (!paths) throw new InputError("path_drop_unavailable");
  await runPathReference({ paths });
}
