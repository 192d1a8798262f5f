// The frame keeps its settings object across writes that change none of its fields, so a write
// elsewhere in the settings does not draw the whole window again; any frame change is a new one.
import { describe, expect, it } from "vitest";
import { DEFAULT_FRAME_SETTINGS, type SettingsLoad } from "../../src/features/settings/frameSettings";
import { sameLoad } from "../../src/features/settings/useFrameSettings";

const load = (patch: Partial<SettingsLoad> = {}, settings: Partial<SettingsLoad["settings"]> = {}): SettingsLoad => ({
  settings: { ...DEFAULT_FRAME_SETTINGS, ...settings },
  loaded: true,
  failure: null,
  ...patch,
});

describe("frame settings identity", () => {
  it.each([
    ["equal fields", load(), true],
    ["a changed theme", load({}, { theme: "dark" }), false],
    ["a changed language", load({}, { language: "en_US" }), false],
    ["the toolbar flag from unset to false", load({}, { ocr_toolbar_collapsed: false }), false],
    ["not loaded", load({ loaded: false }), false],
    ["a failed load", load({ failure: { error: "broken" } }), false],
  ])("%s", (_name, next, same) => {
    expect(sameLoad(load(), next)).toBe(same);
  });

  it("tells failures apart by their error", () => {
    expect(sameLoad(load({ failure: { error: "a" } }), load({ failure: { error: "a" } }))).toBe(true);
    expect(sameLoad(load({ failure: { error: "a" } }), load({ failure: { error: "b" } }))).toBe(false);
  });
});
