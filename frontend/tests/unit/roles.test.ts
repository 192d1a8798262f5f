// Routing by window label.
import { describe, expect, it } from "vitest";
import { roleAttributes, usesDarkProvider, windowRole } from "../../src/boot/roles";

describe("window roles", () => {
  it.each([
    ["main", "main"],
    ["screenshot-recording", "recording-hud"],
    ["frozen-capture-abc-1", "frozen-capture"],
    ["scroll-capture-selector", "scroll-capture-selector"],
    ["scroll-capture-selector-scroll-12", "scroll-capture-selector"],
    ["scroll-capture-hud", "scroll-capture-hud"],
    ["scroll-capture-hud-scroll-12-3", "scroll-capture-hud"],
    ["scroll-capture-hud-other", "main"],
    ["scroll-capture-frame-left", "scroll-capture-frame"],
    ["anything-else", "main"],
  ])("%s boots as %s", (label, role) => {
    expect(windowRole(label)).toBe(role);
  });

  it("sets the root attributes each role's styles key on", () => {
    expect(roleAttributes("frozen-capture-1", "frozen-capture")).toEqual({
      "data-theme": "dark",
      "data-scroll-capture-prewarm": "selector",
      "data-scroll-capture-window": "frozen-capture-1",
    });
    expect(roleAttributes("scroll-capture-frame-left", "scroll-capture-frame")).toEqual({
      "data-scroll-capture-window": "scroll-capture-frame-left",
    });
    expect(roleAttributes("screenshot-recording", "recording-hud")).toEqual({ "data-screenshot-recording-window": "true" });
    expect(roleAttributes("main", "main")).toEqual({});
    expect(usesDarkProvider("scroll-capture-frame")).toBe(false);
    expect(usesDarkProvider("scroll-capture-hud")).toBe(true);
  });
});
