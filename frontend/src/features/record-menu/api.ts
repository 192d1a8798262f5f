// The image commands behind the record menu's image actions: saving captured, imported and
// annotated images as raw bodies, staging an image for a recognition request, and the
// annotation documents of an image.
import { rawCommand } from "../../ipc";
import { deleteAnnotationDocumentCommand, getAnnotationDocumentCommand, upsertAnnotationDocumentCommand, type AnnotationUpsert, type SavedImage } from "../../records/images";

export { deleteImageFile, saveAnnotatedImageBinary } from "../../records/images";

export type { SavedImage } from "../../records/images";

// Headers: x-ocr-filename (URI-encoded where the name is the user's), x-capture-id.
export const saveOcrImageBinary = rawCommand<SavedImage>("save_ocr_image_binary");
export const saveImportedOcrImageBinary = rawCommand<SavedImage>("save_imported_ocr_image_binary");
/** Header x-ocr-request-id; answers the staged image's id. */
export const stageOcrImageBinary = rawCommand<string>("stage_ocr_image");

export const getAnnotationDocument = (sourceAssetFilePk: number) => getAnnotationDocumentCommand({ sourceAssetFilePk });
export const upsertAnnotationDocument = (input: AnnotationUpsert) => upsertAnnotationDocumentCommand({ input });
export const deleteAnnotationDocument = (sourceAssetFilePk: number) => deleteAnnotationDocumentCommand({ sourceAssetFilePk });
