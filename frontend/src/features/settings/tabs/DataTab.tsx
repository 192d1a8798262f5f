// The Data tab: history export, unused-file cleanup and the storage location, one long task at
// a time across its panels.
import { useState } from "react";
import { CleanupPanel, ExportPanel, StoragePanel } from "../../data-management";
import { PanelsOrTabs } from "./PanelsOrTabs";
import { useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";

export default function DataTab({ subtab }: Partial<TabProps>) {
  const { t, language } = useTabTranslator();
  const [busy, setBusy] = useState(false);
  const items = [
    { key: "export", label: t("export_history"), children: <ExportPanel t={t} language={language} busy={busy} setBusy={setBusy} /> },
    { key: "cleanup", label: t("cleanup_title"), children: <CleanupPanel t={t} busy={busy} setBusy={setBusy} /> },
    { key: "storage", label: t("data_storage_tab"), children: <StoragePanel t={t} busy={busy} setBusy={setBusy} /> },
  ];
  return <PanelsOrTabs subtab={subtab} className="settings-data" items={items} />;
}
