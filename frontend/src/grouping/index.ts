// The groups of records the lists show and edit: content groups and their store, the groups of one
// kind, the draft of a new group, and the rules for names, members and order.
export { mutateContentGroup, useContentGroups } from "./contentGroups";
export { startGroupDraft, toggleDraftMember, useGroupDraft } from "./groupDraft";
export { createRefusal, defaultGroupName, groupNameValid, inGroupOrder, reorderedMembers } from "./groupRules";
export { useKindGroups } from "./kindGroups";
