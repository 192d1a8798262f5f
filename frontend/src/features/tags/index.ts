// What other features use of tags: the catalogue and the tags of records.
export { getRecordsTagIds, listTags } from "./api";
