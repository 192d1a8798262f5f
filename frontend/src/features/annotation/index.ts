// What other features may use of the annotation editor: opening it and its host.
export { AnnotationHost, openAnnotationEditor } from "./annotationHost";
