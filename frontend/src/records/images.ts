// The image files of image records and their annotation documents: the stored document of an
// image, the rendered PNG, and removing a render that could not be linked.
import { command, rawCommand } from "../ipc";

export interface SavedImage {
  path: string;
  assetFilePk: number;
}

export interface AnnotationDocumentAnswer {
  sourceAssetFilePk: number;
  renderedAssetFilePk: number;
  renderedPath: string;
  documentJson: unknown;
  updatedAtMs: number;
}

export interface AnnotationUpsert {
  sourceAssetFilePk: number;
  renderedAssetFilePk: number;
  documentJson: unknown;
  sourceWidth: number;
  sourceHeight: number;
  outputWidth: number;
  outputHeight: number;
}

export const getAnnotationDocumentCommand = command<{ sourceAssetFilePk: number }, AnnotationDocumentAnswer | null>("get_image_annotation_document");
export const upsertAnnotationDocumentCommand = command<{ input: AnnotationUpsert }, AnnotationDocumentAnswer>("upsert_image_annotation_document");
export const deleteAnnotationDocumentCommand = command<{ sourceAssetFilePk: number }, unknown>("delete_image_annotation_document");
export const saveAnnotatedImageBinary = rawCommand<SavedImage>("save_annotated_image_binary");
export const deleteImageFile = command<{ path: string }, null>("delete_image_file");
