// The frame settings as React state: loaded once on mount, with the test-only reload and patch
// path of TEST_SETTINGS_EVENT. A stale answer (an older load finishing late) is dropped.
import { useEffect, useState } from "react";
import { DEFAULT_FRAME_SETTINGS, TEST_SETTINGS_EVENT, loadFrameSettings, type SettingsLoad } from "./frameSettings";

export function useFrameSettings(): SettingsLoad {
  const [state, setState] = useState<SettingsLoad>({ settings: DEFAULT_FRAME_SETTINGS, loaded: false, failure: null });
  useEffect(() => {
    let generation = 0;
    const load = () => {
      const mine = ++generation;
      void loadFrameSettings().then((result) => {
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
  }, []);
  return state;
}
