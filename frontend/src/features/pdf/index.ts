// What other features may use of the PDF workspace; everything else in the folder is its own.
export { isSuspect, bookmarkTree } from "./pdfRules";
