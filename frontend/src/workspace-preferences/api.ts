// The commands behind the stored workspace preferences and the first-run guide.
import { command } from "../ipc";
import type { BrowseMode, ContentPreferences, WorkspaceId } from "./workspaceOrder";

// Both answer the stored preferences; normalizePreferences checks them. A null field keeps its value.
export const getContentPreferences = command<void, ContentPreferences | null>("get_content_preferences");
export const saveContentPreferencesCommand = command<{ workspaceOrder: WorkspaceId[] | null; browseMode: BrowseMode | null }, ContentPreferences | null>(
  "save_content_preferences",
);

/** The first-run guide's stored state; `revision` goes back with the next save. */
export interface OnboardingPreferences {
  completed: boolean;
  roles: string[];
  tipsEnabled: boolean;
  dismissedTips: string[];
  copyCount: number;
}
export interface OnboardingSnapshot {
  preferences: OnboardingPreferences;
  revision: string;
}
export const getOnboarding = command<void, OnboardingSnapshot>("get_onboarding");
export const saveOnboarding = command<{ preferences: OnboardingPreferences; revision: string }, OnboardingSnapshot>("save_onboarding");
export const noteOnboardingCopy = command<void, OnboardingSnapshot>("note_onboarding_copy");
