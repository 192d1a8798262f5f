// What other features may use of tags; everything else in the folder is its own.
export { getRecordsTagIds, listTags } from "./api";
export { BatchTagEditor, RecordTagEditor } from "./TagEditors";
export { TagFilter } from "./TagFilter";
export { TagPicker } from "./TagPicker";
export { TagStrip } from "./TagStrip";
export { openTagManager, subscribeTagManager, tagManagerRequest } from "./tagManagerRequest";
export { subscribeTagNavigation, takeTagNavigation, type TagNavigation } from "./tagNavigation";
export { isUserSelectable } from "./tagRules";
export type { Selection } from "./tagRules";
export { forgetReveal, isRevealed, reveal, useConcealmentRevision } from "./tagStore";
export { ensureTags, refreshTags, requestTags, retryTags, useTagStore } from "./tagStore";
export { SYSTEM_TAGS, isSystemTag, tagDisplayName } from "./tagRules";
export { RecordNoteLine } from "./NoteLine";
