// Colour and size decisions shared by every window: palettes per theme and accent,
// surface tones, and the custom properties written on the document root.

export const ACCENTS = ["emerald", "ocean", "indigo", "violet", "berry"] as const;
export type Accent = (typeof ACCENTS)[number];
export const DEFAULT_ACCENT: Accent = "emerald";
export const SURFACE_STYLES = ["glass", "classic"] as const;
export type SurfaceStyle = (typeof SURFACE_STYLES)[number];
export const DEFAULT_SURFACE_STYLE: SurfaceStyle = "glass";
export type Theme = "light" | "dark";

export function normalizeAccent(value: unknown): Accent {
  return (ACCENTS as readonly unknown[]).includes(value) ? (value as Accent) : DEFAULT_ACCENT;
}

export function normalizeSurfaceStyle(value: unknown): SurfaceStyle {
  return value === "classic" ? "classic" : "glass";
}

export interface Palette {
  primary: string;
  primaryHover: string;
  primaryActive: string;
  success: string;
  warning: string;
  danger: string;
  onPrimary: string;
  primarySoft: string;
  primaryFocusOutline: string;
  focusBoundary: string;
  panel: string;
  elevated: string;
  border: string;
  text: string;
  textSecondary: string;
  textPlaceholder: string;
  page: string;
  borderSubtle: string;
  shadow: string;
  optionActiveBackground: string;
  optionSelectedBackground: string;
  controlHoverBackground: string;
  tooltipBackground: string;
  tooltipForeground: string;
}

export const BASE_PALETTES: Record<Theme, Readonly<Palette>> = {
  light: {
    primary: "#0c7b60",
    primaryHover: "#137f66",
    primaryActive: "#0b6f57",
    success: "#237804",
    warning: "#9a6700",
    danger: "#e81123",
    onPrimary: "#ffffff",
    primarySoft: "#dff5ec",
    primaryFocusOutline: "rgba(12, 123, 96, 0.3)",
    focusBoundary: "#0c7b60",
    panel: "#ffffff",
    elevated: "#ffffff",
    border: "#d8dee7",
    text: "#202833",
    textSecondary: "#5b6573",
    textPlaceholder: "#85909e",
    page: "#f5f7fa",
    borderSubtle: "#e3e7ee",
    shadow: "0 18px 40px rgba(31, 45, 61, 0.12)",
    optionActiveBackground: "rgba(12, 123, 96, 0.07)",
    optionSelectedBackground: "rgba(12, 123, 96, 0.11)",
    controlHoverBackground: "rgba(0, 0, 0, 0.03)",
    tooltipBackground: "#202833",
    tooltipForeground: "#ffffff",
  },
  dark: {
    primary: "#2ab890",
    primaryHover: "#38c49a",
    primaryActive: "#229c7a",
    success: "#3fb950",
    warning: "#d29922",
    danger: "#f85149",
    onPrimary: "#15181d",
    primarySoft: "rgba(42, 184, 144, 0.12)",
    primaryFocusOutline: "rgba(42, 184, 144, 0.34)",
    focusBoundary: "#2ab890",
    panel: "#20242b",
    elevated: "#272c34",
    border: "#353c46",
    text: "#e5eaf0",
    textSecondary: "#9aa4b1",
    textPlaceholder: "#75808e",
    page: "#15181d",
    borderSubtle: "#2d333d",
    shadow: "0 18px 40px rgba(0, 0, 0, 0.3)",
    optionActiveBackground: "rgba(42, 184, 144, 0.07)",
    optionSelectedBackground: "rgba(42, 184, 144, 0.11)",
    controlHoverBackground: "rgba(255, 255, 255, 0.06)",
    tooltipBackground: "#e5eaf0",
    tooltipForeground: "#202833",
  },
};

export const ACCENT_COLOURS: Record<Accent, { light: string; dark: string; soft: string }> = {
  emerald: { light: "#0c7b60", dark: "#2ab890", soft: "#dff5ec" },
  ocean: { light: "#1d5fd1", dark: "#55a2ff", soft: "#e8f1ff" },
  indigo: { light: "#4f46e5", dark: "#829fff", soft: "#eeefff" },
  violet: { light: "#7a3fc1", dark: "#c58cff", soft: "#f4edfb" },
  berry: { light: "#ad2770", dark: "#ef7fba", soft: "#faeaf2" },
};

export const UI_FONT_FAMILY = '"Segoe UI", "Microsoft YaHei", "Noto Sans SC", system-ui, sans-serif';
export const CODE_FONT_FAMILY =
  'ui-monospace, "Cascadia Code", "SFMono-Regular", Menlo, Consolas, "Microsoft YaHei", "Noto Sans SC", monospace';
export const FONT_SIZES = { small: 12, body: 13, default: 14, title: 16, pageTitle: 18 } as const;
export const FONT_WEIGHT_STRONG = 600;
export const RADIUS = { default: 8, small: 6, large: 12 } as const;
export const CONTENT_PADDING = 16;

function channels(colour: string): [number, number, number] {
  const hex = /^#([0-9a-fA-F]{6})$/.exec(colour);
  if (!hex) throw new Error(`not a #rrggbb colour: ${colour}`);
  const v = hex[1];
  return [parseInt(v.slice(0, 2), 16), parseInt(v.slice(2, 4), 16), parseInt(v.slice(4, 6), 16)];
}

/** Channel-wise a × weight + b × (1 − weight), rounded, as "#rrggbb". */
export function mix(a: string, b: string, weight: number): string {
  const ca = channels(a);
  const cb = channels(b);
  return `#${ca.map((x, i) => Math.round(x * weight + cb[i] * (1 - weight)).toString(16).padStart(2, "0")).join("")}`;
}

export function withAlpha(colour: string, alpha: number): string {
  return `rgba(${channels(colour).join(", ")}, ${alpha})`;
}

export function palette(theme: Theme, accent: Accent): Palette {
  const base = { ...BASE_PALETTES[theme] };
  if (accent === "emerald") return base;
  const a = ACCENT_COLOURS[accent][theme];
  const light = theme === "light";
  return {
    ...base,
    primary: a,
    primaryHover: mix(a, "#ffffff", 0.94),
    primaryActive: mix(a, "#000000", 0.88),
    primarySoft: light ? ACCENT_COLOURS[accent].soft : withAlpha(a, 0.12),
    primaryFocusOutline: withAlpha(a, light ? 0.3 : 0.34),
    focusBoundary: a,
    optionActiveBackground: withAlpha(a, 0.07),
    optionSelectedBackground: withAlpha(a, 0.11),
  };
}

export interface SurfaceTones {
  workspace: string;
  content: string;
  navigation: string;
  toolbar: string;
  control: string;
  dense: string;
  elevated: string;
}

export function surfaceTones(theme: Theme, style: SurfaceStyle): SurfaceTones {
  const p = BASE_PALETTES[theme].panel;
  const e = BASE_PALETTES[theme].elevated;
  if (style === "classic") {
    return { workspace: p, content: p, navigation: p, toolbar: p, control: p, dense: p, elevated: e };
  }
  return {
    workspace: withAlpha(p, 0.74),
    content: withAlpha(p, 0.84),
    navigation: withAlpha(p, 0.82),
    toolbar: withAlpha(p, 0.88),
    control: withAlpha(p, 0.92),
    dense: withAlpha(p, 0.98),
    elevated: withAlpha(e, 0.96),
  };
}

export function appearanceVariables(theme: Theme, accent: Accent, style: SurfaceStyle): Record<string, string> {
  const r = palette(theme, accent);
  const t = surfaceTones(theme, style);
  const light = theme === "light";
  return {
    "--primary": r.primary,
    "--primary-hover": r.primaryHover,
    "--primary-active": r.primaryActive,
    "--primary-soft": r.primarySoft,
    "--on-primary": r.onPrimary,
    "--focus-boundary": r.focusBoundary,
    "--focus-ring-color": r.primaryFocusOutline,
    "--appearance-highlight": withAlpha("#ffffff", light ? 0.7 : 0.12),
    "--appearance-button-primary-top": withAlpha("#ffffff", light ? 0 : 0.06),
    "--appearance-button-primary-bottom": withAlpha("#000000", light ? 0.06 : 0),
    "--appearance-selection-start": mix(r.primary, r.panel, 0.08),
    "--appearance-selection-end": mix(r.primary, r.panel, 0.03),
    "--appearance-segmented-glaze": withAlpha(light ? "#ffffff" : "#000000", 0.08),
    "--appearance-selection-hover": light ? r.primaryActive : r.primaryHover,
    "--primary-icon-surface": mix(r.primary, "#000000", light ? 0.84 : 0.55),
    "--appearance-workspace": t.workspace,
    "--appearance-content": t.content,
    "--appearance-navigation": t.navigation,
    "--appearance-toolbar": t.toolbar,
    "--appearance-control": t.control,
    "--appearance-dense": t.dense,
    // Surfaces laid over other content (previews, drawers) stay opaque in every surface style.
    "--appearance-opaque": BASE_PALETTES[theme].elevated,
    "--appearance-elevated": t.elevated,
  };
}

/** Marks the element with the three choices and writes every appearance property inline. */
export function applyAppearance(element: HTMLElement, theme: Theme, accent: Accent, style: SurfaceStyle): void {
  element.setAttribute("data-theme", theme);
  element.setAttribute("data-accent-color", accent);
  element.setAttribute("data-surface-style", style);
  for (const [name, value] of Object.entries(appearanceVariables(theme, accent, style))) {
    element.style.setProperty(name, value);
  }
}
