// What other features may use of source apps; everything else in the folder is its own.
export { getRecordSourceApplication, setSourceApplicationExcluded } from "./api";
export type { SourceApplication, SourceEvidence } from "./api";
