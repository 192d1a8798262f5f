// What the dialog hands every tab.
import type { Translator } from "../../../i18n/catalogue";
import { type AppSettings } from "../../../app-settings";

export interface TabProps {
  t: Translator;
  settings: AppSettings;
  /** The store's road for one setting; false when it was refused (the store told the user). */
  update: (key: string, value: unknown) => Promise<boolean>;
  /** The dialog is shown (recording and live reads stop while it is closed). */
  open: boolean;
  subtab?: string;
  onSubtab?: (subtab: string) => void;
  /** Switches the dialog to another tab, e.g. from a link. */
  goTo?: (tab: string, subtab?: string) => void;
}
