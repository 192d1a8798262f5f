// What other features may use of the archive browser.
export { recordPreviewText } from "./recordLine";
export { dayBounds, type DayRange } from "./archiveBounds";
export { RecordFilters, useRecordFilters } from "./RecordFilters";
