// The frame settings as React state, read from the one settings store (loaded once on mount),
// with the test-only reload and patch path of TEST_SETTINGS_EVENT. Until the settings arrive,
// and when they cannot be read, the window keeps the look it showed last time (the one its
// first frame was painted in), so it does not flash the default theme.
import { useEffect, useMemo, useRef, useState } from "react";
import { rememberedAppearance } from "../../boot/firstPaint";
import { DEFAULT_FRAME_SETTINGS, TEST_SETTINGS_EVENT, frameSettingsFrom, type FrameSettings, type SettingsLoad } from "./frameSettings";
import { loadSettingsOnce, reloadSettingsForTests, useSettings } from "../../app-settings";

function startingSettings() {
  const look = rememberedAppearance(window);
  return frameSettingsFrom({ ...DEFAULT_FRAME_SETTINGS, theme: look.theme, accent_color: look.accent, surface_style: look.surface });
}

export function useFrameSettings(): SettingsLoad {
  const store = useSettings();
  const [starting] = useState(startingSettings);
  const [patch, setPatch] = useState<Partial<FrameSettings>>({});
  useEffect(() => {
    void loadSettingsOnce();
    const onTestSettings = (event: Event) => {
      const detail = (event as CustomEvent).detail ?? {};
      if (detail.reload === true) {
        setPatch({});
        void reloadSettingsForTests();
      } else setPatch((current) => ({ ...current, ...detail }));
    };
    window.addEventListener(TEST_SETTINGS_EVENT, onTestSettings);
    return () => window.removeEventListener(TEST_SETTINGS_EVENT, onTestSettings);
  }, []);
  // A settings write outside the frame's fields (most are) keeps the same object, so the frame
  // does not render again for it.
  const last = useRef<SettingsLoad | null>(null);
  return useMemo(() => {
    const base = store.loaded ? frameSettingsFrom(store.settings) : starting;
    const failure = store.loadState === "error" ? { error: store.lastError } : null;
    const next = { settings: { ...base, ...patch }, loaded: store.loaded, failure };
    const before = last.current;
    if (before && sameLoad(before, next)) return before;
    last.current = next;
    return next;
  }, [store.loaded, store.settings, store.loadState, store.lastError, starting, patch]);
}

/** Whether two loads show the same frame: the same state and every frame field the same. */
export function sameLoad(a: SettingsLoad, b: SettingsLoad): boolean {
  if (a.loaded !== b.loaded || a.failure?.error !== b.failure?.error || (a.failure === null) !== (b.failure === null)) return false;
  const keys = Object.keys(b.settings) as Array<keyof FrameSettings>;
  return keys.length === Object.keys(a.settings).length && keys.every((key) => Object.is(a.settings[key], b.settings[key]));
}
