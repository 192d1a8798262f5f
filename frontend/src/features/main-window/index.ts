// What other features may use of main window; everything else in the folder is its own.
export { LoadMore } from "./LoadMore";
export { useNavigationLock } from "./navigationLock";
export { hasQuitRisk, useQuitRisk } from "./quitRisk";
export { loadContentPreferences, saveContentPreferences, useContentPreferences } from "./contentPreferences";
export { DEFAULT_ORDER, navOptions, shortcutHint, type BrowseMode, type WorkspaceId } from "./workspaceOrder";
export { OPTION_LABELS } from "./WorkspaceNav";
export { DEVICE_SEEN, ONBOARDING_CHANGED, ONBOARDING_TIPS, openAiGuide, openOnboarding, readOnboarding, saveOnboardingChange } from "./onboardingPreferences";
export type { OnboardingSnapshot } from "./api";
