// The image files of image records and their annotation documents: saving captured, imported and
// annotated images as raw bodies, staging an image for a recognition request, the stored document
// of an image, the rendered PNG, and removing a render that could not be linked.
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
// Headers: x-ocr-filename (URI-encoded where the name is the user's), x-capture-id.
export const saveOcrImageBinary = rawCommand<SavedImage>("save_ocr_image_binary");
export const saveImportedOcrImageBinary = rawCommand<SavedImage>("save_imported_ocr_image_binary");
/** Header x-ocr-request-id; answers the staged image's id. */
export const stageOcrImageBinary = rawCommand<string>("stage_ocr_image");
export const deleteImageFile = command<{ path: string }, null>("delete_image_file");
