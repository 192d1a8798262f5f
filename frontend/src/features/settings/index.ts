// What other features use of the settings: the update check and the stored settings' writes.
export { automaticUpdateCheck, requestUpdateCheck, updateLanguageFor, useUpdateCheck, type UpdateCheckState } from "./updateCheck";
export { currentSettings, updateSetting } from "./settingsStore";
