// The entry page's look before any module runs. The build inlines `firstPaintScript()` into
// index.html, so the first frame already has the window's colours: the capture windows their
// role's attributes, the main window the theme, accent and surface style it last showed
// (remembered in local storage), or the system's light or dark preference for a new user.
import { ACCENTS, palette, type Theme } from "../appearance/tokens.ts";
import { roleAttributes, windowRole } from "./roles.ts";

export const APPEARANCE_STORAGE_KEY = "tessmark.appearance";

/** What the main window remembers of its appearance: the settings' values, before resolving "system". */
export interface RememberedAppearance {
  theme: string;
  accent: string;
  surface: string;
}

type Primaries = Record<string, Record<Theme, string>>;

/**
 * Sets the root's attributes before the first paint. Self-contained: it runs from its source
 * text, with the storage key, the accents' primary colours and the role functions passed in.
 */
export function paintFirstFrame(
  win: Window,
  storageKey: string,
  primaries: Primaries,
  roleOf: typeof windowRole,
  attributesOf: typeof roleAttributes,
): void {
  const root = win.document.documentElement;
  // Globals of the windows' start-up scripts; only `true` counts.
  const globals = win as unknown as Record<string, unknown>;
  if (globals.__TESSMARK_SCROLL_CAPTURE_SELECTOR_PREWARM__ === true) root.setAttribute("data-scroll-capture-prewarm", "selector");
  if (globals.__TESSMARK_SCREENSHOT_RECORDING_HUD__ === true) root.setAttribute("data-screenshot-recording-window", "true");
  let label = "main";
  try {
    const given = win.__TESSMARK_WINDOW__?.label;
    if (typeof given === "string" && given.length > 0) label = given;
  } catch {
    // Unreadable metadata boots as the main window, as the boot module does.
  }
  const role = roleOf(label);
  if (role !== "main") {
    const attributes = attributesOf(label, role);
    for (const name of Object.keys(attributes)) root.setAttribute(name, attributes[name]);
    return;
  }
  let stored: Partial<RememberedAppearance> = {};
  try {
    const parsed: unknown = JSON.parse(win.localStorage.getItem(storageKey) ?? "{}");
    if (parsed && typeof parsed === "object") stored = parsed as Partial<RememberedAppearance>;
  } catch {
    // No storage or an unreadable entry: the defaults below.
  }
  let theme: Theme;
  if (stored.theme === "light" || stored.theme === "dark") theme = stored.theme;
  else theme = typeof win.matchMedia === "function" && win.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  const accent = typeof stored.accent === "string" && Object.prototype.hasOwnProperty.call(primaries, stored.accent) ? stored.accent : "emerald";
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-accent-color", accent);
  root.setAttribute("data-surface-style", stored.surface === "classic" ? "classic" : "glass");
  root.classList.add("app-root");
  root.style.setProperty("--primary", primaries[accent][theme]);
}

/** The inline script of the entry page. */
export function firstPaintScript(): string {
  const primaries: Primaries = {};
  for (const accent of ACCENTS) primaries[accent] = { light: palette("light", accent).primary, dark: palette("dark", accent).primary };
  return `(${paintFirstFrame.toString()})(window, ${JSON.stringify(APPEARANCE_STORAGE_KEY)}, ${JSON.stringify(primaries)}, ${windowRole.toString()}, ${roleAttributes.toString()});`;
}

/** The look the main window last showed, as far as storage holds one. */
export function rememberedAppearance(win: Pick<Window, "localStorage">): Partial<RememberedAppearance> {
  try {
    const parsed: unknown = JSON.parse(win.localStorage.getItem(APPEARANCE_STORAGE_KEY) ?? "{}");
    if (!parsed || typeof parsed !== "object") return {};
    const result: Partial<RememberedAppearance> = {};
    for (const key of ["theme", "accent", "surface"] as const) {
      const value = (parsed as Record<string, unknown>)[key];
      if (typeof value === "string") result[key] = value;
    }
    return result;
  } catch {
    return {};
  }
}

/** Keeps the main window's appearance for the next start's first frame; storage is optional. */
export function rememberAppearance(win: Pick<Window, "localStorage">, appearance: RememberedAppearance): void {
  try {
    win.localStorage.setItem(APPEARANCE_STORAGE_KEY, JSON.stringify(appearance));
  } catch {
    // Without storage the next start paints the system's preference first; nothing else depends on it.
  }
}
