// What other features use of pins and groups: the pin and content group commands.
export {
  mutateContentGroupCommand,
  queryContentGroupsCommand,
  queryRecordPinsCommand,
  setRecordPinCommand,
  setRecordSelectionPins,
  undoHistoryUnpin,
  unpinHistoryRecords,
  type ContentGroupChange,
  type PinChange,
} from "./api";
export type { ContentReference } from "./groupRules";
