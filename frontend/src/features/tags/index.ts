// What other features use of tags: reading the tags of records.
export { getRecordsTagIds } from "./api";
