// Which view a window renders, decided by its label alone.

export type WindowRole =
  | "recording-hud"
  | "frozen-capture"
  | "scroll-capture-selector"
  | "scroll-capture-hud"
  | "scroll-capture-frame"
  | "main";

export const RECORDING_HUD_LABEL = "screenshot-recording";
export const FROZEN_CAPTURE_PREFIX = "frozen-capture-";
export const SCROLL_CAPTURE_SELECTOR_LABEL = "scroll-capture-selector";
export const SCROLL_CAPTURE_HUD_LABEL = "scroll-capture-hud";
export const SCROLL_CAPTURE_FRAME_PREFIX = "scroll-capture-frame-";

export function windowRole(label: string): WindowRole {
  if (label === RECORDING_HUD_LABEL) return "recording-hud";
  if (label.startsWith(FROZEN_CAPTURE_PREFIX)) return "frozen-capture";
  if (label === SCROLL_CAPTURE_SELECTOR_LABEL || label.startsWith(`${SCROLL_CAPTURE_SELECTOR_LABEL}-scroll-`)) {
    return "scroll-capture-selector";
  }
  if (label === SCROLL_CAPTURE_HUD_LABEL || label.startsWith(`${SCROLL_CAPTURE_HUD_LABEL}-scroll-`)) {
    return "scroll-capture-hud";
  }
  if (label.startsWith(SCROLL_CAPTURE_FRAME_PREFIX)) return "scroll-capture-frame";
  return "main";
}

/** Root-element attributes the boot sets for a role (style sheets key on them). */
export function roleAttributes(label: string, role: WindowRole): Record<string, string> {
  const attributes: Record<string, string> = {};
  if (label === RECORDING_HUD_LABEL) attributes["data-screenshot-recording-window"] = "true";
  if (role === "scroll-capture-selector" || role === "scroll-capture-hud" || role === "frozen-capture") {
    attributes["data-theme"] = "dark";
  }
  if (role === "scroll-capture-selector" || role === "frozen-capture") {
    attributes["data-scroll-capture-prewarm"] = "selector";
  }
  if (role.startsWith("scroll-capture") || role === "frozen-capture") {
    attributes["data-scroll-capture-window"] = label;
  }
  return attributes;
}

/** Roles rendered inside the component library's provider with the dark theme. */
export function usesDarkProvider(role: WindowRole): boolean {
  return role === "frozen-capture" || role === "scroll-capture-selector" || role === "scroll-capture-hud";
}
