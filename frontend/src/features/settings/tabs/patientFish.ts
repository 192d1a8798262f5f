// The Zen button's count: presses under 450 ms apart form a streak; the status line names the
// count's milestone, or the burst text while a streak has reached six presses (except at a milestone).
import type { MessageKey } from "../../../i18n/catalogue";

export const STREAK_GAP_MS = 450;
const BURST_AT = 6;

export interface FishState {
  count: number;
  streak: number;
  lastPressMs: number | null;
}

export const FRESH_FISH: FishState = { count: 0, streak: 0, lastPressMs: null };

export function press(state: FishState, nowMs: number): FishState {
  const inStreak = state.lastPressMs !== null && nowMs - state.lastPressMs < STREAK_GAP_MS;
  return { count: state.count + 1, streak: inStreak ? state.streak + 1 : 1, lastPressMs: nowMs };
}

const isMilestone = (count: number) => count === 5 || count === 20 || count === 50 || (count >= 100 && count % 100 === 0);

export function fishStatus(state: FishState): MessageKey | null {
  const { count } = state;
  if (count === 0) return null;
  if (state.streak >= BURST_AT && !isMilestone(count)) return "patient_fish_burst";
  if (count >= 100) return "patient_fish_100";
  if (count >= 50) return "patient_fish_50";
  if (count >= 20) return "patient_fish_20";
  if (count >= 5) return "patient_fish_5";
  return "patient_fish_1";
}

/** From 50 presses on the view marks itself awakened. */
export const isAwakened = (state: FishState) => state.count >= 50;
