// Palettes, surface tones and the custom properties derived from the three appearance choices.
import { describe, expect, it } from "vitest";
import {
  ACCENTS,
  BASE_PALETTES,
  appearanceVariables,
  mix,
  normalizeAccent,
  normalizeSurfaceStyle,
  palette,
  surfaceTones,
  withAlpha,
} from "../../src/appearance/tokens";
import { componentTheme } from "../../src/appearance/componentTheme";

describe("colour helpers", () => {
  it("mixes per channel with rounding and writes rgba", () => {
    expect(mix("#0c7b60", "#ffffff", 0.94)).toBe("#1b836a");
    expect(mix("#000000", "#ffffff", 1)).toBe("#000000");
    expect(mix("#000000", "#ffffff", 0)).toBe("#ffffff");
    expect(withAlpha("#0c7b60", 0.3)).toBe("rgba(12, 123, 96, 0.3)");
  });
});

describe("palette", () => {
  it("leaves the base palette for emerald and applies other accents", () => {
    expect(palette("light", "emerald")).toEqual(BASE_PALETTES.light);
    const ocean = palette("dark", "ocean");
    expect(ocean.primary).toBe("#55a2ff");
    expect(ocean.primarySoft).toBe("rgba(85, 162, 255, 0.12)");
    expect(ocean.primaryHover).toBe(mix("#55a2ff", "#ffffff", 0.94));
    expect(ocean.primaryActive).toBe(mix("#55a2ff", "#000000", 0.88));
    expect(ocean.primaryFocusOutline).toBe("rgba(85, 162, 255, 0.34)");
    expect(ocean.panel).toBe(BASE_PALETTES.dark.panel);
    const berry = palette("light", "berry");
    expect(berry.primarySoft).toBe("#faeaf2");
    expect(berry.primaryFocusOutline).toBe("rgba(173, 39, 112, 0.3)");
    expect(berry.optionSelectedBackground).toBe("rgba(173, 39, 112, 0.11)");
  });

  it("normalises unknown choices", () => {
    expect(normalizeAccent("teal")).toBe("emerald");
    expect(normalizeAccent(undefined)).toBe("emerald");
    expect(normalizeAccent("violet")).toBe("violet");
    expect(normalizeSurfaceStyle("Classic")).toBe("glass");
    expect(normalizeSurfaceStyle("classic")).toBe("classic");
  });
});

describe("appearance variables", () => {
  it("classic tones are the panel colour except elevated", () => {
    for (const theme of ["light", "dark"] as const) {
      const vars = appearanceVariables(theme, "indigo", "classic");
      for (const tone of ["workspace", "content", "navigation", "toolbar", "control", "dense"]) {
        expect(vars[`--appearance-${tone}`]).toBe(BASE_PALETTES[theme].panel);
      }
      expect(vars["--appearance-elevated"]).toBe(BASE_PALETTES[theme].elevated);
    }
  });

  it("glass tones are translucent panel colours", () => {
    expect(surfaceTones("dark", "glass")).toEqual({
      workspace: "rgba(32, 36, 43, 0.74)",
      content: "rgba(32, 36, 43, 0.84)",
      navigation: "rgba(32, 36, 43, 0.82)",
      toolbar: "rgba(32, 36, 43, 0.88)",
      control: "rgba(32, 36, 43, 0.92)",
      dense: "rgba(32, 36, 43, 0.98)",
      elevated: "rgba(39, 44, 52, 0.96)",
    });
  });

  it("derives the accent properties per theme", () => {
    for (const accent of ACCENTS) {
      for (const theme of ["light", "dark"] as const) {
        const r = palette(theme, accent);
        const vars = appearanceVariables(theme, accent, "glass");
        expect(vars["--primary"]).toBe(r.primary);
        expect(vars["--focus-ring-color"]).toBe(r.primaryFocusOutline);
        expect(vars["--appearance-selection-start"]).toBe(mix(r.primary, r.panel, 0.08));
        expect(vars["--primary-icon-surface"]).toBe(mix(r.primary, "#000000", theme === "light" ? 0.84 : 0.55));
        expect(vars["--appearance-selection-hover"]).toBe(theme === "light" ? r.primaryActive : r.primaryHover);
      }
    }
    expect(appearanceVariables("light", "emerald", "glass")["--appearance-highlight"]).toBe("rgba(255, 255, 255, 0.7)");
    expect(appearanceVariables("dark", "emerald", "glass")["--appearance-button-primary-top"]).toBe("rgba(255, 255, 255, 0.06)");
    expect(appearanceVariables("light", "emerald", "glass")["--appearance-button-primary-bottom"]).toBe("rgba(0, 0, 0, 0.06)");
    // Surfaces laid over content stay opaque in the glass style too.
    for (const theme of ["light", "dark"] as const) expect(appearanceVariables(theme, "emerald", "glass")["--appearance-opaque"]).toBe(BASE_PALETTES[theme].elevated);
    expect(Object.keys(appearanceVariables("light", "emerald", "glass"))).toHaveLength(23);
  });
});

describe("component theme", () => {
  it("carries the accent into tokens and the surface into component overrides", () => {
    const glass = componentTheme("light", "violet", "glass");
    expect(glass.token?.colorPrimary).toBe("#7a3fc1");
    expect(glass.token?.colorBgContainer).toBe("rgba(255, 255, 255, 0.98)");
    expect(String(glass.components?.Button?.primaryShadow)).toMatch(/^inset 0 1px 0 rgba\(255, 255, 255, 0.22\), 0 2px 6px rgba\(122, 63, 193, 0.12\)$/);
    const classic = componentTheme("dark");
    expect(classic.token?.colorPrimary).toBe("#2ab890");
    expect(classic.components?.Button?.defaultShadow).toBe("none");
    expect(classic.components?.Tag?.colorErrorText).toBe(mix("#f85149", "#ffffff", 0.9));
    const algorithms = classic.algorithm as unknown as Array<(seed: object, map?: object) => Record<string, unknown>>;
    const derived = algorithms[1]({ colorPrimary: "#123456" } as object, algorithms[0]({ colorPrimary: "#123456" } as object));
    expect(derived.colorPrimary).toBe("#2ab890");
    expect(derived.colorErrorText).toBe("#f85149");
  });
});
