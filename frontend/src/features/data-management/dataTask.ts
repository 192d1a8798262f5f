// The Data tab's one data task: at most one runs across the sub-tabs. The check is made against
// a ref, so two clicks in the same frame cannot both start one.
import { useCallback, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { DataSubtab, DataTask, TaskPanelProps } from "./panelProps";

export function useDataTasks(t: Translator) {
  const [task, setTask] = useState<DataTask | null>(null);
  const running = useRef<DataTask | null>(null);
  const set = useCallback((next: DataTask | null) => {
    running.current = next;
    setTask(next);
  }, []);
  const panel = useCallback(
    (tab: DataSubtab): TaskPanelProps => ({
      t,
      busy: task !== null,
      begin: (message?: MessageKey) => {
        const current = running.current;
        if (current && current.tab !== tab) return false;
        set({ tab, message: message ?? (`data_task_${tab}_running` as MessageKey) });
        return true;
      },
      end: () => {
        if (running.current?.tab === tab) set(null);
      },
    }),
    [t, task, set],
  );
  return { task, panel };
}
