// The entry page's inline first-paint script, run from its source text as the page runs it:
// the main window's remembered appearance or the system preference, and the capture windows'
// role attributes, on the root before any module loads.
import { describe, expect, it } from "vitest";
import { appearanceVariables } from "../../src/appearance/tokens";
import { APPEARANCE_STORAGE_KEY, firstPaintScript, rememberAppearance, rememberedAppearance } from "../../src/boot/firstPaint";
import { roleAttributes, windowRole } from "../../src/boot/roles";

interface PageOptions {
  label?: string | (() => never);
  stored?: string | null | "throws";
  prefersDark?: boolean;
  globals?: Record<string, unknown>;
}

function fakeRoot() {
  const attributes: Record<string, string> = {};
  const classes = new Set<string>();
  const style: Record<string, string> = {};
  return {
    attributes,
    classes,
    style,
    setAttribute: (name: string, value: string) => void (attributes[name] = value),
    classList: { add: (name: string) => void classes.add(name) },
    styleApi: { setProperty: (name: string, value: string) => void (style[name] = value) },
  };
}

/** Runs the inline script against a fake window; answers what it left on the root. */
function paint(options: PageOptions = {}) {
  const root = fakeRoot();
  const win: Record<string, unknown> = {
    document: { documentElement: { setAttribute: root.setAttribute, classList: root.classList, style: root.styleApi } },
    matchMedia: (query: string) => ({ matches: query === "(prefers-color-scheme: dark)" && options.prefersDark === true }),
    localStorage: {
      getItem: (key: string) => {
        if (options.stored === "throws") throw new Error("SecurityError");
        return key === APPEARANCE_STORAGE_KEY ? (options.stored ?? null) : null;
      },
    },
    ...options.globals,
  };
  if (typeof options.label === "function") Object.defineProperty(win, "__TESSMARK_WINDOW__", { get: options.label });
  else if (options.label !== undefined) win.__TESSMARK_WINDOW__ = { label: options.label };
  new Function("window", firstPaintScript())(win);
  return { attributes: root.attributes, classes: [...root.classes], style: root.style };
}

const mainLook = (theme: string, accent: string, surface: string, primary: string) => ({
  attributes: { "data-theme": theme, "data-accent-color": accent, "data-surface-style": surface },
  classes: ["app-root"],
  style: { "--primary": primary },
});

describe("first paint of the main window", () => {
  it.each<[string, PageOptions, ReturnType<typeof mainLook>]>([
    ["a new user on a light desktop", {}, mainLook("light", "emerald", "glass", "#0c7b60")],
    ["a new user on a dark desktop", { prefersDark: true }, mainLook("dark", "emerald", "glass", "#2ab890")],
    ["a remembered dark ocean classic look", { stored: '{"theme":"dark","accent":"ocean","surface":"classic"}', label: "main" }, mainLook("dark", "ocean", "classic", "#55a2ff")],
    ["a remembered light theme on a dark desktop", { stored: '{"theme":"light","accent":"berry","surface":"glass"}', prefersDark: true }, mainLook("light", "berry", "glass", "#ad2770")],
    ["a remembered system theme", { stored: '{"theme":"system","accent":"violet","surface":"glass"}', prefersDark: true }, mainLook("dark", "violet", "glass", "#c58cff")],
    ["unknown remembered values", { stored: '{"theme":"sepia","accent":"teal","surface":"matte"}' }, mainLook("light", "emerald", "glass", "#0c7b60")],
    ["an accent named like an object member", { stored: '{"theme":"dark","accent":"toString"}' }, mainLook("dark", "emerald", "glass", "#2ab890")],
    ["an unreadable entry", { stored: "{not json" }, mainLook("light", "emerald", "glass", "#0c7b60")],
    ["an entry that is not an object", { stored: "null", prefersDark: true }, mainLook("dark", "emerald", "glass", "#2ab890")],
    ["storage that refuses reads", { stored: "throws" }, mainLook("light", "emerald", "glass", "#0c7b60")],
    ["window metadata that cannot be read", { label: () => { throw new Error("denied"); } }, mainLook("light", "emerald", "glass", "#0c7b60")],
  ])("%s", (_name, options, expected) => {
    expect(paint(options)).toEqual(expected);
  });

  it("paints what the window last applied, for every look it can remember", () => {
    for (const theme of ["light", "dark"] as const) {
      for (const accent of ["emerald", "ocean", "indigo", "violet", "berry"] as const) {
        for (const surface of ["glass", "classic"] as const) {
          let stored: string | null = null;
          rememberAppearance({ localStorage: { setItem: (_key: string, value: string) => void (stored = value) } as Storage }, { theme, accent, surface });
          const painted = paint({ stored });
          expect(painted.attributes).toEqual({ "data-theme": theme, "data-accent-color": accent, "data-surface-style": surface });
          expect(painted.style["--primary"]).toBe(appearanceVariables(theme, accent, surface)["--primary"]);
        }
      }
    }
  });

  it("reads back only the remembered strings", () => {
    const reading = (stored: string | null) => rememberedAppearance({ localStorage: { getItem: () => stored } as unknown as Storage });
    expect(reading('{"theme":"dark","accent":"ocean","surface":"classic"}')).toEqual({ theme: "dark", accent: "ocean", surface: "classic" });
    expect(reading('{"theme":1,"accent":null,"extra":"x"}')).toEqual({});
    expect(reading("[1]")).toEqual({});
    expect(reading("{")).toEqual({});
    expect(reading(null)).toEqual({});
  });

  it("keeps going when storage refuses the write", () => {
    const refusing = { get localStorage(): Storage { throw new Error("SecurityError"); } };
    expect(() => rememberAppearance(refusing, { theme: "dark", accent: "ocean", surface: "glass" })).not.toThrow();
  });
});

describe("first paint of the other windows", () => {
  it.each(["frozen-capture-abc-1", "scroll-capture-selector", "scroll-capture-selector-scroll-12", "scroll-capture-hud-scroll-12-3", "scroll-capture-frame-left", "screenshot-recording"])(
    "%s gets its role's attributes and no main-window look",
    (label) => {
      expect(paint({ label, stored: '{"theme":"light"}' })).toEqual({ attributes: roleAttributes(label, windowRole(label)), classes: [], style: {} });
    },
  );

  it("honours the start-up globals only when they are exactly true", () => {
    const on = paint({ label: "scroll-capture-frame-top", globals: { __TESSMARK_SCROLL_CAPTURE_SELECTOR_PREWARM__: true, __TESSMARK_SCREENSHOT_RECORDING_HUD__: true } });
    expect(on.attributes).toMatchObject({ "data-scroll-capture-prewarm": "selector", "data-screenshot-recording-window": "true" });
    const off = paint({ label: "scroll-capture-frame-top", globals: { __TESSMARK_SCROLL_CAPTURE_SELECTOR_PREWARM__: "true", __TESSMARK_SCREENSHOT_RECORDING_HUD__: 1 } });
    expect(off.attributes).toEqual({ "data-scroll-capture-window": "scroll-capture-frame-top" });
  });
});
