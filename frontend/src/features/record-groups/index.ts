// What other features may use of record groups; everything else in the folder is its own.
// Pins and the content group commands are the records layer's (src/records/).
export { AddToGroupPicker } from "./AddToGroupPicker";
export { runGroupChange, useGroupCommands } from "./GroupCommands";
export { GroupDraftBar } from "./GroupDraftBar";
export { PinnedStrip, scrollRail } from "./PinnedStrip";
export { mutateContentGroup, useContentGroups } from "./contentGroups";
export { startGroupDraft, toggleDraftMember, useGroupDraft } from "./groupDraft";
export { createRefusal, defaultGroupName, groupNameValid, inGroupOrder, reorderedMembers } from "./groupRules";
export { useKindGroups } from "./kindGroups";
