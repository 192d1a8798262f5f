// What other features may use of main window; everything else in the folder is its own.
export { LoadMore } from "./LoadMore";
export { useNavigationLock } from "./navigationLock";
export { hasQuitRisk, useQuitRisk } from "./quitRisk";
export { loadContentPreferences, saveContentPreferences, useContentPreferences } from "./contentPreferences";
export { DEFAULT_ORDER, type BrowseMode, type WorkspaceId } from "./workspaceOrder";
export { ONBOARDING_CHANGED, ONBOARDING_TIPS, openOnboarding, readOnboarding, saveOnboardingChange } from "./onboardingPreferences";
export type { OnboardingSnapshot } from "./api";
