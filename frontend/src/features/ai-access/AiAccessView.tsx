// The AI access panel (top-bar action 1): agent access, data scope and action permissions, and
// the history of what agents did.
import { useCallback, useEffect, useState } from "react";
import { Alert, Badge, Tabs } from "antd";
import type { ViewProps } from "../../views/viewProps";
import { AccessSettings } from "./AccessSettings";
import { AiHistoryPanel } from "../ai-history";
import { aiHistoryRequest, onAiHistoryRequest } from "../../ai-operations";
import { useAssistantAnswering } from "../../assistant-state";

export default function AiAccessView({ t, open }: ViewProps) {
  const [tab, setTab] = useState(() => (aiHistoryRequest().revision > 0 ? "history" : "settings"));
  const [pending, setPending] = useState(0);
  // Each tab's settings report whether a port edit or a save holds the tabs.
  const [locks, setLocks] = useState({ settings: false, actions: false });
  const lockSettings = useCallback((on: boolean) => setLocks((l) => ({ ...l, settings: on })), []);
  const lockActions = useCallback((on: boolean) => setLocks((l) => ({ ...l, actions: on })), []);
  const locked = locks.settings || locks.actions;
  const answering = useAssistantAnswering();
  useEffect(() => onAiHistoryRequest(() => setTab("history")), []);
  // Closing the panel returns it to its first tab.
  useEffect(() => {
    if (open === false) setTab("settings");
  }, [open]);
  return (
    <>
      {answering && tab !== "history" && <Alert type="info" showIcon data-ai-access-answering message={t("lan_ai_assistant_answering")} />}
      <Tabs className="ai-access-tabs" activeKey={tab} onChange={(next) => !locked && setTab(next)} destroyOnHidden={false}
        items={[
          { key: "settings", label: t("lan_ai_settings"), children: <AccessSettings t={t} section="settings" onLock={lockSettings} /> },
          { key: "actions", label: t("ai_actions_tab"), children: <AccessSettings t={t} section="actions" onLock={lockActions} /> },
          {
            key: "history",
            label: <Badge count={pending} size="small" offset={[8, 0]}>{t("ai_history_tab")}</Badge>,
            children: <AiHistoryPanel t={t} active={open !== false && tab === "history"} onPendingCount={setPending} />,
          },
        ]} />
    </>
  );
}
