// The commands of the annotation editor are the records layer's (records/images.ts): the stored
// document of an image, the rendered PNG, and the clean-up of a render that could not be linked.
export {
  deleteAnnotationDocumentCommand as deleteAnnotationDocument,
  deleteImageFile,
  getAnnotationDocumentCommand as getAnnotationDocument,
  saveAnnotatedImageBinary,
  upsertAnnotationDocumentCommand as upsertAnnotationDocument,
  type AnnotationDocumentAnswer,
  type AnnotationUpsert,
} from "../../records/images";
