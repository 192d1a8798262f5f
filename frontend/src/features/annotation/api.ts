// The commands of the annotation editor: the stored document of an image, the rendered PNG,
// and the clean-up of a render that could not be linked.
import { command, rawCommand } from "../../ipc";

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

export const getAnnotationDocument = command<{ sourceAssetFilePk: number }, AnnotationDocumentAnswer | null>("get_image_annotation_document");
export const upsertAnnotationDocument = command<{ input: AnnotationUpsert }, AnnotationDocumentAnswer>("upsert_image_annotation_document");
export const deleteAnnotationDocument = command<{ sourceAssetFilePk: number }, unknown>("delete_image_annotation_document");
export const saveAnnotatedImageBinary = rawCommand<{ path: string; assetFilePk: number }>("save_annotated_image_binary");
export const deleteImageFile = command<{ path: string }, unknown>("delete_image_file");
