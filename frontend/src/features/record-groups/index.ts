// What other features use of pins and groups: the pin commands.
export {
  queryRecordPinsCommand,
  setRecordPinCommand,
  setRecordSelectionPins,
  undoHistoryUnpin,
  unpinHistoryRecords,
  type PinChange,
} from "./api";
