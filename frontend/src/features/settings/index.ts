// What other features may use of settings; everything else in the folder is its own.
export type { SettingsLoad } from "./frameSettings";
export { useFrameSettings } from "./useFrameSettings";
export { ShortcutNoticeBar, TitleBarStatus } from "./StatusAreas";
export { notificationController, receiveSoundPlayer } from "./notificationSounds";
export { useFeedbackSounds } from "./feedbackSounds";
export { automaticUpdateCheck, requestUpdateCheck, updateLanguageFor, useUpdateCheck, type UpdateCheckState, type UpdateLanguage } from "./updateCheck";
export { CollectionStatusLine, type CollectedKind } from "./CollectionStatusLine";
export { PrivacyCheckNotice } from "./PrivacyCheckNotice";
export { openDiagnosticsFolder } from "./api";
