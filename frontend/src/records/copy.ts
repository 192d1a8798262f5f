// Copying records: a scope's texts and paths, one record's image, and opening the folder that
// holds a record's file.
import { copyImageToClipboard, openFolder, writeClipboardText } from "../desktop/api";
import type { Translator } from "../i18n/catalogue";
import { displayPath, distinctReferences, isPastedText, PRIVATE_TAG, recordFilePath, referenceKey, type ContentItem, type ContentReference } from "./reference";
import { notify } from "./feedback";
import { getContentRecords, readTextSnippet } from "./reads";
import { OperationError } from "./reviewedWrite";

// ---- copy ----

export type ScopeCopyMode = "mixed" | "text" | "paths";

const defaultRevealTest = (item: ContentItem) => item.record?.privacyReviewPending !== true && !(item.record?.tagIds ?? []).includes(PRIVATE_TAG);

/** What a copy of these records puts on the clipboard, or the key of why nothing. */
export async function collectCopy(
  items: readonly ContentItem[],
  mode: ScopeCopyMode,
  readText: (path: string) => Promise<string> = readTextSnippet,
): Promise<{ text: string; count: number } | null> {
  const paths: string[] = [];
  const texts: string[] = [];
  for (const item of items) {
    const file = recordFilePath(item);
    if (mode === "paths") {
      if (file) paths.push(displayPath(file));
      continue;
    }
    if (isPastedText(item)) {
      const path = item.record.path;
      if (typeof path === "string" && path) texts.push(await readText(path));
    } else if (mode === "text") {
      const text = String(item.record?.result ?? "");
      if (item.reference.kind === "ocr" && text.trim()) texts.push(text);
    } else if (file) {
      paths.push(displayPath(file));
    }
  }
  if (mode === "paths") return paths.length > 0 ? { text: paths.join("\n"), count: paths.length } : null;
  const parts = [...texts, ...paths];
  if (parts.length === 0) return null;
  return { text: mode === "text" ? texts.join("\n\n") : [texts.join("\n\n"), paths.join("\n")].filter(Boolean).join("\n\n"), count: parts.length };
}

export async function copyScope(
  references: readonly ContentReference[],
  mode: ScopeCopyMode,
  t: Translator,
  revealTest: (item: ContentItem) => boolean = defaultRevealTest,
): Promise<void> {
  const refs = distinctReferences(references);
  const items = await getContentRecords(refs, false).catch(() => {
    throw new OperationError(t("content_record_unavailable"));
  });
  if (items.length !== refs.length || items.some((item, i) => !item?.reference || referenceKey(item.reference) !== referenceKey(refs[i]))) {
    throw new OperationError(t("content_record_unavailable"));
  }
  if (items.some((item) => !revealTest(item))) throw new OperationError(t("content_private_selection"));
  const collected = await collectCopy(items, mode);
  if (!collected) throw new OperationError(t("content_group_nothing_to_copy"));
  const written = await writeClipboardText({ text: collected.text, captureId: null });
  if (written !== false) notify("success", t("content_copied_count", collected.count));
}

// ---- single-record helpers of the menus ----

/** Puts a record's image on the clipboard. */
export async function copyRecordImage(item: ContentItem, t: Translator): Promise<void> {
  const path = recordFilePath(item);
  if (!path) throw new OperationError(t("content_record_unavailable"));
  const assetFilePk = typeof item.record.imageAssetFilePk === "number" ? item.record.imageAssetFilePk : null;
  await copyImageToClipboard({ path, assetFilePk, captureId: null });
  notify("success", t("content_copied_count", 1));
}

/** Opens the folder that holds a record's file. */
export async function revealRecordFile(item: ContentItem, t: Translator): Promise<void> {
  const path = recordFilePath(item);
  if (!path) throw new OperationError(t("content_record_unavailable"));
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  await openFolder({ path: cut > 0 ? path.slice(0, cut) : path });
}
