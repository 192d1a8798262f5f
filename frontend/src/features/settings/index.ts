// What other features use of the settings dialog: the main window's status areas and the
// notification sound players.
export { ShortcutNoticeBar, TitleBarStatus } from "./StatusAreas";
export { notificationController, receiveSoundPlayer } from "./notificationSounds";
export { useFeedbackSounds } from "./feedbackSounds";
export { engineHost, engineModel, saveSettings, updateSetting, useSettings, type AppSettings } from "./settingsStore";
