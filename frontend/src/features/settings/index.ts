// What other features may use of settings; everything else in the folder is its own.
export type { SettingsLoad } from "./frameSettings";
export { currentSettings, engineHost, engineModel, engineModelKey, isRemoteEngine, saveSettings, setSettingsNotice, settingsLoaded, settingsSnapshot, subscribeSettings, updateSetting, useSettings } from "./settingsStore";
export type { AppSettings, CopyMode } from "./settingsStore";
export { useFrameSettings } from "./useFrameSettings";
export { ShortcutNoticeBar, TitleBarStatus } from "./StatusAreas";
export { notificationController, receiveSoundPlayer } from "./notificationSounds";
export { useFeedbackSounds } from "./feedbackSounds";
export { automaticUpdateCheck, requestUpdateCheck, updateLanguageFor, useUpdateCheck, type UpdateCheckState } from "./updateCheck";
export { CollectionStatusLine, type CollectedKind } from "./CollectionStatusLine";
export { PrivacyCheckNotice } from "./PrivacyCheckNotice";
export { QrCode } from "./tabs/ChannelQr";
