// The Data tab: history export, archive rules, file deletion, unused-file cleanup and the
// storage location. The panels stay
// mounted while the tab is, so a running export survives a switch of sub-tab, and one long
// task runs at a time across them.
import { Segmented } from "antd";
import { useState } from "react";
import { CleanupPanel, DeletionPanel, ExportPanel, RetentionPanel, StoragePanel } from "../../data-management";
import { useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";

const SUBTABS = ["export", "retention", "deletion", "cleanup", "storage"] as const;

export default function DataTab({ subtab, onSubtab, settings, update }: Partial<TabProps>) {
  const { t, language } = useTabTranslator();
  const [busy, setBusy] = useState(false);
  const [own, setOwn] = useState<string>("export");
  const shown = SUBTABS.find((s) => s === (subtab ?? own)) ?? "export";
  const choose = (s: string) => (onSubtab ? onSubtab(s) : setOwn(s));
  const labels = {
    export: t("export_history"),
    retention: t("settings_history"),
    deletion: t("history_delete_settings"),
    cleanup: t("cleanup_title"), storage: t("data_storage_tab") };
  return (
    <div className="settings-data">
      <Segmented className="settings-subtabs" value={shown} onChange={(v) => choose(String(v))}
        options={SUBTABS.map((s) => ({ value: s, label: labels[s] }))} />
      <div hidden={shown !== "export"}>
        <ExportPanel t={t} language={language} busy={busy} setBusy={setBusy} />
      </div>
      {settings && update ? (
        <>
          <div hidden={shown !== "retention"}>
            <RetentionPanel t={t} settings={settings} update={update} busy={busy} setBusy={setBusy} />
          </div>
          <div hidden={shown !== "deletion"}>
            <DeletionPanel t={t} settings={settings} update={update} busy={busy} setBusy={setBusy} />
          </div>
        </>
      ) : null}
      <div hidden={shown !== "cleanup"}>
        <CleanupPanel t={t} busy={busy} setBusy={setBusy} />
      </div>
      <div hidden={shown !== "storage"}>
        <StoragePanel t={t} busy={busy} setBusy={setBusy} />
      </div>
    </div>
  );
}
