// What other features may use of record groups; everything else in the folder is its own.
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
export { AddToGroupPicker } from "./AddToGroupPicker";
export { runGroupChange, useGroupCommands } from "./GroupCommands";
export { GroupDraftBar } from "./GroupDraftBar";
export { PinnedStrip, scrollRail } from "./PinnedStrip";
export { mutateContentGroup, useContentGroups } from "./contentGroups";
export { startGroupDraft, toggleDraftMember, useGroupDraft } from "./groupDraft";
export { createRefusal, defaultGroupName, groupNameValid, inGroupOrder, reorderedMembers } from "./groupRules";
export type { RecordKind } from "./groupRules";
export { useKindGroups } from "./kindGroups";
export { announcePinsChanged, queryRecordPins, readPinList, reorderRecordPins, setRecordPin } from "./pins";
export type { PinScope } from "./pins";
