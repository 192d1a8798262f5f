// What other features use of OCR: reading an image record.
export { getHistoryRecord } from "./api";
