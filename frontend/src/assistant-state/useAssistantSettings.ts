// The assistant's settings view, shared by the panel and the settings tab: read while active,
// replaced by every change event, and an update's answer shown at once. A read overtaken by an
// event or an update is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../feedback/failureNotice";
import { getSettings, onSettingsChanged, updateSettings, type AssistantSettings, type SettingsPatch } from "./api";

export function useAssistantSettings(active: boolean) {
  const [view, setView] = useState<AssistantSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const generation = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const next = await getSettings();
      if (mine === generation.current) {
        setView(next);
        setError(null);
      }
    } catch (e) {
      if (mine === generation.current) setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    if (!active) return;
    void reload();
    let unlisten: (() => void) | undefined;
    let gone = false;
    void onSettingsChanged((next) => {
      ++generation.current;
      setView(next);
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [active, reload]);

  /** The answer, or throws the failure's text (the caller shows it). */
  const update = useCallback(async (patch: SettingsPatch): Promise<AssistantSettings> => {
    ++generation.current;
    setSaving(true);
    try {
      const next = await updateSettings({ patch });
      setView(next);
      setError(null);
      return next;
    } finally {
      setSaving(false);
    }
  }, []);

  return { view, error, saving, reload, update };
}

/** Whether the assistant is on and has a key: the places that offer it ask this. */
export function useAssistantReady(active: boolean): boolean {
  const { view } = useAssistantSettings(active);
  return view?.enabled === true && view.hasApiKey;
}
