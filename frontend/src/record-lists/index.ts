// What the record list views share: selection and paging rules, highlights, record times, the
// delete confirmation, the page cache and the window's content revision.
export { DeleteConfirm } from "./DeleteConfirm";
export type { DeleteRequest } from "./DeleteConfirm";
export { Highlighted } from "./Highlighted";
export { RecordTime } from "./RecordTime";
export { dragSelection, rangeKeys } from "./listRules";
export { escapeLeavesSelection } from "./selectionKeys";
export { useDragSelection } from "./useDragSelection";
export { sharedPageCache } from "./pageCache";
export type { ImageHistoryItem } from "./historyPaging";
