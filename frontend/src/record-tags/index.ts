// The tag catalogue and record tags that the lists, the record menu and the tag views share: the
// store, the rules, the commands, the private-record reveals, the requests that open the tag
// manager or a tag's list, and the tag widgets of a record (editors, filter, picker, strip, note).
export { getRecordsTagIds, listTags } from "./api";
export { openTagManager, subscribeTagManager, tagManagerRequest } from "./tagManagerRequest";
export { subscribeTagNavigation, takeTagNavigation, type TagNavigation } from "./tagNavigation";
export { isUserSelectable } from "./tagRules";
export type { Selection } from "./tagRules";
export { forgetReveal, isRevealed, reveal, useConcealmentRevision } from "./tagStore";
export { ensureTags, refreshTags, requestTags, retryTags, useTagStore } from "./tagStore";
export { SYSTEM_TAGS, isSystemTag, tagDisplayName } from "./tagRules";
export { BatchTagEditor, RecordTagEditor } from "./TagEditors";
export { TagFilter } from "./TagFilter";
export { TagPicker } from "./TagPicker";
export { TagStrip } from "./TagStrip";
export { RecordNoteLine } from "./NoteLine";
