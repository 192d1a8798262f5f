// What other features may use of record menu; everything else in the folder is its own.
export { deleteImageFile, saveImportedOcrImageBinary, saveOcrImageBinary, type SavedImage } from "./api";
export type { MenuItem } from "./recordMenu";
export { RecordContextMenu, RecordMoreButton } from "./RecordMenu";
export { readImageBlob, segmentImage, stageOcrImage } from "./imageIo";
export { requestRecordNote } from "./recordMenu";
