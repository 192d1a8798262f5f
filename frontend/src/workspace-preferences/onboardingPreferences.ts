// The guide preferences as other views change them: each save carries the revision it was based
// on, and the new state goes to every view that shows it (the guide itself among them).
import { getOnboarding, saveOnboarding, type OnboardingPreferences, type OnboardingSnapshot } from "./api";

export const ONBOARDING_CHANGED = "tessmark:onboarding-changed";
/** The tips the guide may show; the history counts how many of them were dismissed. */
export const ONBOARDING_TIPS = ["copy", "devices", "organize", "notes"] as const;

/** The stored state; an answer without preferences counts as a failure. */
export async function readOnboarding(): Promise<OnboardingSnapshot> {
  const snapshot = await getOnboarding();
  if (!snapshot || typeof snapshot !== "object" || !snapshot.preferences) throw new Error("onboarding_invalid");
  return snapshot;
}

export async function saveOnboardingChange(snapshot: OnboardingSnapshot, change: Partial<OnboardingPreferences>): Promise<OnboardingSnapshot> {
  const saved = await saveOnboarding({ preferences: { ...snapshot.preferences, ...change }, revision: snapshot.revision });
  window.dispatchEvent(new CustomEvent(ONBOARDING_CHANGED, { detail: { snapshot: saved, resetTips: change.dismissedTips?.length === 0 } }));
  return saved;
}

export const openOnboarding = () => window.dispatchEvent(new Event("tessmark:open-onboarding"));
/** Asks the main window for a new guide-only assistant conversation. */
export const AI_GUIDE_REQUEST = "tessmark:onboarding-ai-guide";
export const openAiGuide = () => window.dispatchEvent(new Event(AI_GUIDE_REQUEST));
/** Another view saw an available device while nothing is paired or connected. */
export const DEVICE_SEEN = "tessmark:onboarding-device";
/** The user copied recognized text, organized records (tags, groups) or saved a note. */
export const RECOGNIZED_COPIED = "tessmark:onboarding-copy";
export const RECORDS_ORGANIZED = "tessmark:onboarding-organize";
export const NOTE_SAVED = "tessmark:onboarding-note";
/** Tells the guide that the user did what one of its tips is about. */
export const noteTipAction = (event: typeof DEVICE_SEEN | typeof RECOGNIZED_COPIED | typeof RECORDS_ORGANIZED | typeof NOTE_SAVED) =>
  window.dispatchEvent(new Event(event));
