// What the settings dialog hands each privacy panel, and the one road their saves take.
import { useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";

export type PrivacySubtab = "records" | "batch" | "settings";

export interface PrivacyPanelProps {
  t: Translator;
  language: string;
  settings: Record<string, unknown>;
  /** The settings store's road for one setting; false when it was refused. */
  update: (key: string, value: unknown) => Promise<boolean>;
  /** The panel's sub-tab is the one shown and the dialog is open. */
  active: boolean;
  open: (subtab: PrivacySubtab) => void;
}

export const privacyValue = (settings: Record<string, unknown>): Record<string, unknown> => {
  const v = settings.privacy_management;
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
};

/** Saves the whole privacy value with a change; one save at a time, a refused one is reported. */
export function usePrivacySave(p: Pick<PrivacyPanelProps, "settings" | "update">) {
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const running = useRef(false);
  const save = async (change: Record<string, unknown>): Promise<boolean> => {
    if (running.current) return false;
    running.current = true;
    setSaving(true);
    setFailed(false);
    try {
      const ok = await p.update("privacy_management", { ...privacyValue(p.settings), ...change }).catch(() => false);
      setFailed(!ok);
      return ok;
    } finally {
      running.current = false;
      setSaving(false);
    }
  };
  return { saving, failed, save };
}
