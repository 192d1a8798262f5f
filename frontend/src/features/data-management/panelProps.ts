// What a Data tab page that edits settings is handed: the store's road for one setting and the
// tab's shared task flag.
import type { Translator } from "../../i18n/catalogue";

export interface SettingsPanelProps {
  t: Translator;
  settings: Record<string, unknown>;
  update: (key: string, value: unknown) => Promise<boolean>;
  busy: boolean;
  setBusy: (busy: boolean) => void;
}
