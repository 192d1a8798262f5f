// The commands the main window's frame, its failure view and its stores call.
import { command, invoke } from "../../ipc";
import type { BrowseMode, ContentPreferences, WorkspaceId } from "./workspaceOrder";

export const setTopmost = (topmost: boolean) => invoke("set_topmost", { topmost });
/** Hides the window to the tray (the close button); without a tray the back end runs the guarded quit. */
export const hideMainWindow = () => invoke("hide_main_window");
/** Whether a tray host shows the icon now. */
export const isTrayShown = command<void, boolean>("is_tray_shown");
export const openLogFolder = () => invoke("open_capture_diagnostics_folder");
/** Tells the back end whether a quit may go ahead now (busy: work would be lost). */
export const answerQuitRequest = command<{ serial: unknown; busy: boolean }, null>("answer_quit_request");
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
