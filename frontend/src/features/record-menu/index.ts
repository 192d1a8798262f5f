// What other features may use of record menu; everything else in the folder is its own.
export type { MenuItem } from "./recordMenu";
export { RecordContextMenu, RecordMoreButton } from "./RecordMenu";
export { requestRecordNote } from "./recordMenu";
