// The groups of records the lists show and edit: content groups and their store, the groups of one
// kind, the draft of a new group, the rules for names, members and order, and the group widgets
// (the add-to-group picker, the draft bar, the pinned strip, the group commands). Pins and the
// content group commands are the records layer's (src/records/).
export { loadContentGroups, mutateContentGroup, useContentGroups } from "./contentGroups";
export { startGroupDraft, toggleDraftMember, useGroupDraft } from "./groupDraft";
export { createRefusal, defaultGroupName, groupNameValid, inGroupOrder, reorderedMembers } from "./groupRules";
export { useKindGroups } from "./kindGroups";
export { AddToGroupPicker } from "./AddToGroupPicker";
export { runGroupChange, useGroupCommands } from "./GroupCommands";
export { GroupDraftBar } from "./GroupDraftBar";
export { PinnedStrip, scrollRail } from "./PinnedStrip";
