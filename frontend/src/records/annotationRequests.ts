// How a record view asks for the annotation editor without knowing the feature that draws it:
// the annotation feature registers its opener while its host is mounted.
export interface AnnotatableRecord {
  id: string;
  imagePath?: string | null;
  imageAssetFilePk?: number | null;
}

type Opener = (record: AnnotatableRecord) => Promise<void>;

let opener: Opener | null = null;

/** Registers the editor's opener; returns the undo. */
export function setAnnotationOpener(next: Opener): () => void {
  opener = next;
  return () => {
    if (opener === next) opener = null;
  };
}

/** Opens the editor on a history record's image with its stored annotation. */
export function requestAnnotation(record: AnnotatableRecord): Promise<void> {
  if (!opener) return Promise.reject(new Error("annotation editor unavailable"));
  return opener(record);
}
