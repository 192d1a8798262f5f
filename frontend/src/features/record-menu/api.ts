// The image commands behind the record menu's image actions: saving captured, imported and
// annotated images as raw bodies, staging an image for a recognition request, and the
// annotation documents of an image.
import { command, rawCommand } from "../../ipc";

export interface SavedImage {
  path: string;
  assetFilePk: number;
}

// Headers: x-ocr-filename (URI-encoded where the name is the user's), x-capture-id.
export const saveOcrImageBinary = rawCommand<SavedImage>("save_ocr_image_binary");
export const saveImportedOcrImageBinary = rawCommand<SavedImage>("save_imported_ocr_image_binary");
export const saveAnnotatedImageBinary = rawCommand<SavedImage>("save_annotated_image_binary");
/** Header x-ocr-request-id; answers the staged image's id. */
export const stageOcrImageBinary = rawCommand<string>("stage_ocr_image");
export const deleteImageFile = command<{ path: string }, null>("delete_image_file");

export const getAnnotationDocument = (sourceAssetFilePk: number) => getAnnotation({ sourceAssetFilePk });
export const upsertAnnotationDocument = (input: Record<string, unknown>) => upsertAnnotation({ input });
export const deleteAnnotationDocument = (sourceAssetFilePk: number) => deleteAnnotation({ sourceAssetFilePk });
const getAnnotation = command<{ sourceAssetFilePk: number }>("get_image_annotation_document");
const upsertAnnotation = command<{ input: Record<string, unknown> }>("upsert_image_annotation_document");
const deleteAnnotation = command<{ sourceAssetFilePk: number }>("delete_image_annotation_document");
