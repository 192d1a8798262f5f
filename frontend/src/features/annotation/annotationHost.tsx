// Where the annotation editor opens: one full-window drawer for the whole main window, asked
// for by the image panes and record menus, and the annotated preview those panes show.
import { Spin } from "antd";
import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from "react";
import type { Translator } from "../../i18n/catalogue";
import { FullScreenDrawer } from "../../window-chrome";
import { getAnnotationDocument, type AnnotationDocumentAnswer } from "./api";
import type { AnnotationTarget } from "./AnnotationEditor";
import "./annotation.css";
import { setAnnotationEditorQuery, setAnnotationOpener } from "../../records";
import { listenerSet } from "../../state/listenerSet";

const AnnotationEditor = lazy(() => import("./AnnotationEditor"));

interface Request extends AnnotationTarget {
  sequence: number;
  onSaved?: (doc: AnnotationDocumentAnswer | null) => void;
}

let request: Request | null = null;
let sequence = 0;
let documentRevision = 0;
/** Source images annotated (or cleared) here since the lists last read their records. */
const savedSources = new Set<number>();
const listeners = listenerSet();
const publish = () => {
  listeners.notify();
};
const subscribe = (l: () => void) => {
  return listeners.subscribe(l);
};

/** Opens the editor on a history record's image with its stored annotation (read first). */
export async function annotateRecord(record: { id: string; imagePath?: string | null; imageAssetFilePk?: number | null }): Promise<void> {
  if (typeof record.imageAssetFilePk !== "number") return;
  const stored = (await getAnnotationDocument({ sourceAssetFilePk: record.imageAssetFilePk })) ?? null;
  openAnnotationEditor({ recordId: record.id, path: record.imagePath ?? undefined, sourceAssetFilePk: record.imageAssetFilePk, stored });
}

/** Opens the editor on an image; `onSaved` hears the stored document after each save (null: removed). */
export function openAnnotationEditor(target: AnnotationTarget, onSaved?: (doc: AnnotationDocumentAnswer | null) => void): void {
  request = { ...target, sequence: ++sequence, onSaved };
  publish();
}

export function AnnotationHost(props: { t: Translator; macStyle: boolean }) {
  const current = useSyncExternalStore(subscribe, () => request);
  // An image open here must not be deleted under the editor.
  useEffect(() => setAnnotationEditorQuery((id) => request !== null && request.recordId === id), []);
  // Record views in other features open the editor through the shared request.
  useEffect(() => setAnnotationOpener(annotateRecord), []);
  const close = () => {
    request = null;
    publish();
  };
  return (
    <FullScreenDrawer t={props.t} title={props.t("annotator_title")} open={current !== null} macStyle={props.macStyle}
      className="annotation-drawer" onClose={close} onEscape={() => undefined}>
      {current && (
        <Suspense fallback={<Spin description={props.t("annotate_preparing")} />}>
          <AnnotationEditor key={current.sequence} t={props.t} target={current} onClose={close}
            onSaved={(doc) => {
              documentRevision += 1;
              const source = doc?.sourceAssetFilePk ?? current.sourceAssetFilePk;
              if (typeof source === "number") savedSources.add(source);
              current.onSaved?.(doc);
              publish();
            }} />
        </Suspense>
      )}
    </FullScreenDrawer>
  );
}

/**
 * The stored annotation of an image: read on first use, after each save, and when LAN sync
 * changed the history (unless the editor is open; then after it closes).
 */
export function useAnnotationDocument(sourceAssetFilePk: number | null | undefined): AnnotationDocumentAnswer | null | undefined {
  // undefined until the first read has answered.
  const [doc, setDoc] = useState<AnnotationDocumentAnswer | null | undefined>(undefined);
  const [synced, setSynced] = useState(0);
  const revision = useSyncExternalStore(subscribe, () => (request ? -1 : documentRevision));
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
    getAnnotationDocument({ sourceAssetFilePk }).then(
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
