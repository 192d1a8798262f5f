// What other features use of pins and groups: the commands that change several pins at once.
export { setRecordSelectionPins, undoHistoryUnpin, unpinHistoryRecords, type PinChange } from "./api";
