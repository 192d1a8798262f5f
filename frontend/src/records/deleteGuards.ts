// What may stop the delete of image records: the main window's pre-delete hook (a null answer
// cancels; the hold is released once the delete is over) and the annotation editor, whose open
// image must not be replaced under it. Both are registered by their owners; by default neither stops anything.
import type { Translator } from "../i18n/catalogue";
import { OperationError } from "./reviewedWrite";
import type { PreDeleteHook } from "./delete";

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

/** The annotation editor's guard: refuses the delete of an image it has open. The main window registers it as its hook. */
export function annotationEditorGuard(t: Translator): PreDeleteHook {
  return async (ids) => {
    if (ids.some((id) => openInEditor(id))) throw new OperationError(t("annotator_finish_before_replace"));
    return { release: () => undefined };
  };
}

/** The guard a delete of image records goes through: refuses an image open in the editor, then asks the hook. */
export function imageDeleteGuard(t: Translator): PreDeleteHook {
  const editor = annotationEditorGuard(t);
  return async (ids) => {
    await editor(ids);
    if (!preDelete) return { release: () => undefined };
    return preDelete(ids);
  };
}

/** Runs a delete of records under the guard, asked once for the image records among them; false when it refused. */
export async function guardedDelete(imageIds: string[], t: Translator, work: () => Promise<void>): Promise<boolean> {
  const hold = imageIds.length > 0 ? await imageDeleteGuard(t)(imageIds) : { release: () => undefined };
  if (!hold) return false;
  try {
    await work();
    return true;
  } finally {
    hold.release();
  }
}
