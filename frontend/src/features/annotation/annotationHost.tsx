// Where the annotation editor opens: one full-window drawer for the whole main window, asked
// for by the image panes and record menus, and the annotated preview those panes show.
import { Spin } from "antd";
import { lazy, Suspense, useEffect, useSyncExternalStore } from "react";
import type { Translator } from "../../i18n/catalogue";
import { FullScreenDrawer } from "../../window-chrome";
import { getAnnotationDocument, type AnnotationDocumentAnswer } from "./api";
import type { AnnotationTarget } from "./AnnotationEditor";
import "./annotation.css";
import { noteAnnotationSaved, setAnnotationEditorQuery, setAnnotationEditorShown, setAnnotationOpener } from "../../records";
import { listenerSet } from "../../state/listenerSet";

const AnnotationEditor = lazy(() => import("./AnnotationEditor"));

interface Request extends AnnotationTarget {
  sequence: number;
  onSaved?: (doc: AnnotationDocumentAnswer | null) => void;
}

let request: Request | null = null;
let sequence = 0;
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
  setAnnotationEditorShown(true);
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
    setAnnotationEditorShown(false);
    publish();
  };
  return (
    <FullScreenDrawer t={props.t} title={props.t("annotator_title")} open={current !== null} macStyle={props.macStyle}
      className="annotation-drawer" onClose={close} onEscape={() => undefined}>
      {current && (
        <Suspense fallback={<Spin description={props.t("annotate_preparing")} />}>
          <AnnotationEditor key={current.sequence} t={props.t} target={current} onClose={close}
            onSaved={(doc) => {
              noteAnnotationSaved(doc?.sourceAssetFilePk ?? current.sourceAssetFilePk);
              current.onSaved?.(doc);
            }} />
        </Suspense>
      )}
    </FullScreenDrawer>
  );
}
