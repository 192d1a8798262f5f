// The frame settings as React state: loaded once on mount, with the test-only reload and patch
// path of TEST_SETTINGS_EVENT. A stale answer (an older load finishing late) is dropped. Until
// the settings arrive, and when they cannot be read, the window keeps the look it showed last
// time (the one its first frame was painted in), so it does not flash the default theme.
import { useEffect, useState } from "react";
import { rememberedAppearance } from "../../boot/firstPaint";
import { DEFAULT_FRAME_SETTINGS, TEST_SETTINGS_EVENT, frameSettingsFrom, loadFrameSettings, type SettingsLoad } from "./frameSettings";

function startingSettings() {
  const look = rememberedAppearance(window);
  return frameSettingsFrom({ ...DEFAULT_FRAME_SETTINGS, theme: look.theme, accent_color: look.accent, surface_style: look.surface });
}

export function useFrameSettings(): SettingsLoad {
  const [state, setState] = useState<SettingsLoad>(() => ({ settings: startingSettings(), loaded: false, failure: null }));
  useEffect(() => {
    let generation = 0;
    const starting = state.settings;
    const load = () => {
      const mine = ++generation;
      void loadFrameSettings(starting).then((result) => {
        if (mine === generation) setState(result);
      });
    };
    load();
    const onTestSettings = (event: Event) => {
      const detail = (event as CustomEvent).detail ?? {};
      if (detail.reload === true) load();
      else setState((current) => ({ ...current, settings: { ...current.settings, ...detail } }));
    };
    window.addEventListener(TEST_SETTINGS_EVENT, onTestSettings);
    return () => {
      generation += 1;
      window.removeEventListener(TEST_SETTINGS_EVENT, onTestSettings);
    };
    // Runs once: the starting settings are the fallback of every load of this mount.
  }, []);
  return state;
}
