// What other features may use of the annotation editor: opening it, its host, and the stored annotation of an image.
export { AnnotationHost, openAnnotationEditor, useAnnotatedImageSource, useAnnotationDocument } from "./annotationHost";
