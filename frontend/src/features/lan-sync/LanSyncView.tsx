// The LAN sync drawer (top-bar action 6), loaded on first use: the devices tab (the sync
// session with the backup link, then devices and pairing) and the sync-and-receive tab.
// The scope chosen here is the one a group this device starts (by link or invitation) gets.
import { Tabs } from "antd";
import { useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { defaultScope } from "./api";
import { DevicesTab } from "./DevicesTab";
import { SessionPanel } from "./SessionPanel";
import { SyncTab, type Scope } from "./SyncTab";
import { useSyncStatus } from "./useSyncStatus";

export default function LanSyncView({ t }: ViewProps) {
  const sync = useSyncStatus(t);
  const [tab, setTab] = useState("devices");
  const [draft, setDraft] = useState<Scope>(defaultScope);
  const selection = (sync.status?.scope as Scope | undefined)?.selection ?? draft.selection;
  return (
    <Tabs
      activeKey={tab}
      onChange={setTab}
      items={[
        {
          key: "devices",
          label: t("lan_sync_devices_tab"),
          children: (
            <>
              <SessionPanel t={t} scope={draft} sync={sync} />
              <DevicesTab t={t} scope={draft} selection={selection} connected={sync.status?.state === "connected"} />
            </>
          ),
        },
        {
          key: "sync",
          label: t("lan_sync_preferences_tab"),
          children: <SyncTab t={t} sync={sync} draft={draft} onDraft={setDraft} onShowInvitations={() => setTab("devices")} />,
        },
      ]}
    />
  );
}
