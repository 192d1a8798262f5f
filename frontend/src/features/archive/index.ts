// What other features may use of the archive browser.
export { recordPreviewText } from "./recordLine";
export { dayBounds, lastDays, type DayRange } from "./archiveBounds";
