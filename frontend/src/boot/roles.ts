// Which view a window renders, decided by its label alone. `windowRole` and `roleAttributes`
// are self-contained (no outside names): the entry page also runs their source inline, before
// the first paint (firstPaint.ts).

export type WindowRole =
  | "recording-hud"
  | "frozen-capture"
  | "scroll-capture-selector"
  | "scroll-capture-hud"
  | "scroll-capture-frame"
  | "main";

export function windowRole(label: string): WindowRole {
  if (label === "screenshot-recording") return "recording-hud";
  if (label.startsWith("frozen-capture-")) return "frozen-capture";
  if (label === "scroll-capture-selector" || label.startsWith("scroll-capture-selector-scroll-")) return "scroll-capture-selector";
  if (label === "scroll-capture-hud" || label.startsWith("scroll-capture-hud-scroll-")) return "scroll-capture-hud";
  if (label.startsWith("scroll-capture-frame-")) return "scroll-capture-frame";
  return "main";
}

/** Root-element attributes the boot sets for a role (style sheets key on them). */
export function roleAttributes(label: string, role: WindowRole): Record<string, string> {
  const attributes: Record<string, string> = {};
  if (label === "screenshot-recording") attributes["data-screenshot-recording-window"] = "true";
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
