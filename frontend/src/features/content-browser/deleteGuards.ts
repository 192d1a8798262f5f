// What may stop the delete of image records: the main window's pre-delete hook (a null answer
// cancels; the hold is released once the delete is over) and the annotation editor, whose open
// image must not be replaced under it. Both are registered by their owners; by default neither stops anything.
import { OperationError, type PreDeleteHook } from "./api";
import type { Translator } from "../../i18n/catalogue";

let preDelete: PreDeleteHook | null = null;
let openInEditor: (id: string) => boolean = () => false;

/** Registers the main window's hook; returns the unregister call. */
export function setPreDeleteHook(hook: PreDeleteHook | null): () => void {
  preDelete = hook;
  return () => {
    if (preDelete === hook) preDelete = null;
  };
}

/** Registers the annotation editor's question "is this record's image open?". */
export function setAnnotationEditorQuery(query: ((id: string) => boolean) | null): () => void {
  const own = query ?? (() => false);
  openInEditor = own;
  return () => {
    if (openInEditor === own) openInEditor = () => false;
  };
}

/** The guard a delete of image records goes through: refuses an image open in the editor, then asks the hook. */
export function imageDeleteGuard(t: Translator): PreDeleteHook {
  return async (ids) => {
    if (ids.some((id) => openInEditor(id))) throw new OperationError(t("annotator_finish_before_replace"));
    if (!preDelete) return { release: () => undefined };
    return preDelete(ids);
  };
}
