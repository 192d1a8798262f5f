// The stored workspace preferences (order of the workspaces, browse mode) and the first-run
// guide's state, which the main window and the settings both read and change.
export { loadContentPreferences, saveContentPreferences, useContentPreferences } from "./contentPreferences";
export { DEFAULT_ORDER, navOptions, shortcutHint, type BrowseMode, type WorkspaceId } from "./workspaceOrder";
export { OPTION_LABELS } from "./optionLabels";
export { DEVICE_SEEN, ONBOARDING_CHANGED, ONBOARDING_TIPS, openAiGuide, openOnboarding, readOnboarding, saveOnboardingChange } from "./onboardingPreferences";
export type { OnboardingSnapshot } from "./api";
