// What other features may use of record menu; everything else in the folder is its own.
export { RecordContextMenu, RecordMoreButton } from "./RecordMenu";
