// The stored annotation of an image as the record views show it: read on first use, after each
// save, and when LAN sync changed the history (while the editor is open, after it closes). The
// annotation editor tells this store when it opens, closes and saves.
import { useEffect, useState, useSyncExternalStore } from "react";
import { listenerSet } from "../state/listenerSet";
import { getAnnotationDocumentCommand, type AnnotationDocumentAnswer } from "./images";

let documentRevision = 0;
let editorShown = false;
/** Source images annotated (or cleared) here since the lists last read their records. */
const savedSources = new Set<number>();
const listeners = listenerSet();
const subscribe = (l: () => void) => listeners.subscribe(l);

/** The editor opened or closed: documents are read again once it is closed. */
export function setAnnotationEditorShown(shown: boolean): void {
  if (editorShown === shown) return;
  editorShown = shown;
  listeners.notify();
}

/** A save of the editor stored (or removed) the annotation of `source`. */
export function noteAnnotationSaved(source: number | null | undefined): void {
  documentRevision += 1;
  if (typeof source === "number") savedSources.add(source);
  listeners.notify();
}

export function useAnnotationDocument(sourceAssetFilePk: number | null | undefined): AnnotationDocumentAnswer | null | undefined {
  // undefined until the first read has answered.
  const [doc, setDoc] = useState<AnnotationDocumentAnswer | null | undefined>(undefined);
  const [synced, setSynced] = useState(0);
  const revision = useSyncExternalStore(subscribe, () => (editorShown ? -1 : documentRevision));
  useEffect(() => {
    const onSync = () => setSynced((n) => n + 1);
    window.addEventListener("tessmark:lan-sync-history-changed", onSync);
    return () => window.removeEventListener("tessmark:lan-sync-history-changed", onSync);
  }, []);
  useEffect(() => {
    if (typeof sourceAssetFilePk !== "number" || revision < 0) {
      if (typeof sourceAssetFilePk !== "number") setDoc(null);
      return;
    }
    let live = true;
    getAnnotationDocumentCommand({ sourceAssetFilePk }).then(
      (answer) => live && setDoc(answer ?? null),
      () => live && setDoc(null),
    );
    return () => {
      live = false;
    };
  }, [sourceAssetFilePk, revision, synced]);
  return doc;
}

/**
 * What a row's thumbnail shows: the annotated image where the record has one (as the lists
 * report it, or saved here since), else the record's own image. Records without an annotation
 * ask nothing, so a long list does not read a document per row.
 */
export function useAnnotatedImageSource(
  source: { path?: string | null; assetFilePk?: number | null } | null,
  hasAnnotation: boolean | undefined,
): { path?: string | null; assetFilePk?: number | null } | null {
  useSyncExternalStore(subscribe, () => documentRevision);
  const pk = source?.assetFilePk;
  const asks = typeof pk === "number" && (hasAnnotation === true || savedSources.has(pk));
  const doc = useAnnotationDocument(asks ? pk : null);
  if (!source) return null;
  return asks && doc ? { path: doc.renderedPath } : source;
}
