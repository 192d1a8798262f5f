// The Data tab: history export and the folder mirror, archive rules, file deletion, unused-file cleanup and the
// storage location. The panels stay mounted while the tab is, so a running export survives a
// switch of sub-tab, and one data task runs at a time across them; the others say so and lead
// back to the running one.
import { Alert, Button, Segmented } from "antd";
import { useState } from "react";
import { CleanupPanel, DeletionPanel, ExportPanel, MirrorPanel, RetentionPanel, StoragePanel, useDataTasks, type DataSubtab } from "../../data-management";
import { useQuitRisk } from "../../../state/quitRisk";
import { useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";

const SUBTABS: DataSubtab[] = ["export", "retention", "deletion", "cleanup", "storage"];

export default function DataTab({ subtab, onSubtab, settings, update }: Partial<TabProps>) {
  const { t, language } = useTabTranslator();
  const { task, panel } = useDataTasks(t);
  const [own, setOwn] = useState<string>("export");
  const shown = SUBTABS.find((s) => s === (subtab ?? own)) ?? "export";
  const choose = (s: string) => (onSubtab ? onSubtab(s) : setOwn(s));
  // A running export, save or move is work the quit would cut off.
  useQuitRisk(() => task !== null);
  const labels = {
    export: t("export_history"),
    retention: t("settings_history"),
    deletion: t("history_delete_settings"),
    cleanup: t("cleanup_title"), storage: t("data_storage_tab") };
  return (
    <div className="settings-data">
      <Segmented className="settings-subtabs" value={shown} onChange={(v) => choose(String(v))}
        options={SUBTABS.map((s) => ({ value: s, label: labels[s] }))} />
      {task && task.tab !== shown ? (
        <Alert type="info" showIcon data-data-task={task.tab} message={t(task.message)} description={t("data_task_waiting")}
          action={<Button size="small" data-data-task-view onClick={() => choose(task.tab)}>{t("data_task_view")}</Button>} />
      ) : null}
      <div hidden={shown !== "export"}>
        <ExportPanel {...panel("export")} language={language} />
        <MirrorPanel {...panel("export")} />
      </div>
      {settings && update ? (
        <>
          <div hidden={shown !== "retention"}>
            <RetentionPanel {...panel("retention")} settings={settings} update={update} />
          </div>
          <div hidden={shown !== "deletion"}>
            <DeletionPanel {...panel("deletion")} settings={settings} update={update} />
          </div>
        </>
      ) : null}
      <div hidden={shown !== "cleanup"}>
        <CleanupPanel {...panel("cleanup")} />
      </div>
      <div hidden={shown !== "storage"}>
        <StoragePanel {...panel("storage")} />
      </div>
    </div>
  );
}
