// What every Data tab page is handed: the translator and its share of the tab's one data task.
// Pages that edit settings get the store's road for one setting as well.
import type { MessageKey, Translator } from "../../i18n/catalogue";

export type DataSubtab = "export" | "retention" | "deletion" | "cleanup" | "storage";

export interface DataTask {
  tab: DataSubtab;
  message: MessageKey;
}

export interface TaskPanelProps {
  t: Translator;
  /** True while any data task runs, this page's own or another page's. */
  busy: boolean;
  /**
   * Starts this page's task, or changes the message of the one it already runs; false while
   * another page's task runs, and then nothing may start.
   */
  begin: (message?: MessageKey) => boolean;
  end: () => void;
}

export interface SettingsPanelProps extends TaskPanelProps {
  settings: Record<string, unknown>;
  update: (key: string, value: unknown) => Promise<boolean>;
}
