// The AI access panel (top-bar action 1): agent access, data scope and action permissions, and
// the history of what agents did.
import { useEffect, useState } from "react";
import { Badge, Tabs } from "antd";
import type { ViewProps } from "../../views/viewProps";
import { AccessSettings } from "./AccessSettings";
import { AiHistoryPanel, aiHistoryRequest, onAiHistoryRequest } from "../ai-history";

export default function AiAccessView({ t, open }: ViewProps) {
  const [tab, setTab] = useState(() => (aiHistoryRequest().revision > 0 ? "history" : "settings"));
  const [pending, setPending] = useState(0);
  useEffect(() => onAiHistoryRequest(() => setTab("history")), []);
  // Closing the panel returns it to its first tab.
  useEffect(() => {
    if (open === false) setTab("settings");
  }, [open]);
  return (
    <Tabs className="ai-access-tabs" activeKey={tab} onChange={setTab} destroyOnHidden={false}
      items={[
        { key: "settings", label: t("lan_ai_settings"), children: <AccessSettings t={t} section="settings" /> },
        { key: "actions", label: t("ai_actions_tab"), children: <AccessSettings t={t} section="actions" /> },
        {
          key: "history",
          label: <Badge count={pending} size="small" offset={[8, 0]}>{t("ai_history_tab")}</Badge>,
          children: <AiHistoryPanel t={t} active={open !== false && tab === "history"} onPendingCount={setPending} />,
        },
      ]} />
  );
}
