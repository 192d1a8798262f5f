// What other features may use of support; everything else in the folder is its own.
export { CLOSE_SUPPORT, noteSupportOpening, OPEN_SUPPORT, supportSaving, useSupportReminder } from "./supportReminder";
