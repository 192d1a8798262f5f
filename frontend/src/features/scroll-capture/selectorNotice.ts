// What the scroll-capture selector says above the screen, and whether the drawn region may start
// a capture: the back end refuses regions under its minimum size, so the selector does too.
import type { Translator } from "../../i18n/catalogue";
import type { ScrollRegion } from "./api";

export interface RegionMinimum {
  width: number;
  height: number;
}

/** The confirmation's own minimum when the back end names none. */
export const defaultMinimum: RegionMinimum = { width: 160, height: 200 };

export function regionValid(region: ScrollRegion | null, min: RegionMinimum): boolean {
  return !!region && region.width >= min.width && region.height >= min.height;
}

/** The notice and whether it reports a failure. */
export function selectorNotice(
  region: ScrollRegion | null,
  min: RegionMinimum,
  failure: string | null,
  t: Translator,
): { text: string; tone: "error" | "success" | "info" } {
  if (failure) return { text: failure, tone: "error" };
  if (regionValid(region, min)) return { text: t("scroll_selector_ready"), tone: "success" };
  if (region) return { text: t("scroll_selector_minimum_size", String(min.width), String(min.height)), tone: "info" };
  return { text: t("scroll_selector_instruction"), tone: "info" };
}

/** A failed confirmation: the prefix, a blank and the error's message on one line, at most 160 characters. */
export function confirmFailure(error: unknown, t: Translator): string {
  // A desktop that cannot feed the capture at all: trying again would not help.
  if ((error as { kind?: unknown } | null)?.kind === "platform_unavailable") return t("diagnostics_error_scroll_platform_unavailable");
  const raw = typeof error === "string" ? error : String((error as { message?: unknown })?.message ?? error);
  const message = raw.replace(/\s+/g, " ").trim();
  const cut = message.length > 160 ? `${message.slice(0, 157)}…` : message;
  return `${t("scroll_selector_confirm_failed")} ${cut}`;
}
