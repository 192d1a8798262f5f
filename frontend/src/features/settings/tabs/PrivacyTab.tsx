// The Privacy management tab: private records, batch check and tagging settings. The panels stay
// mounted while the tab is, so a draft or a running check survives a switch of sub-tab.
import { Segmented, Typography } from "antd";
import { useState } from "react";
import { BatchPanel, RecordsPanel, TaggingPanel, type PrivacySubtab } from "../../privacy";
import { useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";

const SUBTABS: PrivacySubtab[] = ["records", "batch", "settings"];

export default function PrivacyTab({ subtab, onSubtab, settings, update, open }: Partial<TabProps>) {
  const { t, language } = useTabTranslator();
  const [own, setOwn] = useState<string>("records");
  const [reloadSignal, setReloadSignal] = useState(0);
  const shown = SUBTABS.find((s) => s === (subtab ?? own)) ?? "records";
  const choose = (s: string) => {
    if (onSubtab) onSubtab(s);
    else setOwn(s);
    document.querySelector(".settings-content")?.scrollTo({ top: 0 });
  };
  if (!settings || !update) return null;
  const labels = { records: t("privacy_management_summary"), batch: t("privacy_batch_tab"), settings: t("privacy_management_settings_tab") };
  const panel = (key: PrivacySubtab) => ({ t, language, settings, update, active: open !== false && shown === key, open: choose });
  return (
    <div className="settings-privacy" data-privacy-subtab={shown}>
      <Typography.Paragraph type="secondary">{t("privacy_workspace_intro")}</Typography.Paragraph>
      <Segmented className="settings-subtabs" value={shown} onChange={(v) => choose(String(v))}
        options={SUBTABS.map((s) => ({ value: s, label: labels[s] }))} />
      <div hidden={shown !== "records"}>
        <RecordsPanel {...panel("records")} reloadSignal={reloadSignal} />
      </div>
      <div hidden={shown !== "batch"}>
        <BatchPanel {...panel("batch")} onEnded={() => setReloadSignal((n) => n + 1)} />
      </div>
      <div hidden={shown !== "settings"}>
        <TaggingPanel {...panel("settings")} />
      </div>
    </div>
  );
}
