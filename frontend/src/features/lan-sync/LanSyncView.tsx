// The LAN sync drawer (top-bar action 6), loaded on first use: the devices tab (the sync
// session with the backup link, then devices and pairing) and the sync-and-receive tab.
// The scope chosen here is the one a group this device starts (by link or invitation) gets.
import { Tabs } from "antd";
import { useEffect, useMemo, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { defaultScope } from "./api";
import { DevicesTab } from "./DevicesTab";
import { subscribeLanSection, takeLanSection } from "./lanActions";
import { NO_SOURCES, type LanSyncSources } from "./sources";
import { SessionPanel } from "./SessionPanel";
import { SyncTab, type Scope } from "./SyncTab";
import { syncErrorText } from "./syncErrors";
import { useDiscovery } from "./useDiscovery";
import { groupReforming, useHostSilent } from "./useLanSyncButton";
import { useSyncStatus } from "./useSyncStatus";

export default function LanSyncView({ t, sources = NO_SOURCES }: ViewProps & { sources?: LanSyncSources }) {
  const sync = useSyncStatus(t);
  const hostLost = useHostSilent(sync.status);
  const errorText = useMemo(() => (error: unknown) => syncErrorText(t, error), [t]);
  const discovery = useDiscovery(errorText);
  const [tab, setTab] = useState("devices");
  // Another view asked for this device's sending settings: that tab, scrolled to them.
  const [showSending, setShowSending] = useState(0);
  useEffect(() => {
    const take = () => {
      if (takeLanSection() !== "sending") return;
      setTab("sync");
      setShowSending((n) => n + 1);
    };
    take();
    return subscribeLanSection(take);
  }, []);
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
              <SessionPanel t={t} scope={draft} sync={sync} onShowScope={() => setTab("sync")}
                reforming={groupReforming(discovery.status, sync.status)} />
              <DevicesTab t={t} scope={draft} selection={selection} connected={sync.status?.state === "connected"}
                running={sync.status?.state === "connected" || sync.status?.state === "hosting"} hostLost={hostLost} discovery={discovery} />
            </>
          ),
        },
        {
          key: "sync",
          label: t("lan_sync_preferences_tab"),
          children: (
            <SyncTab t={t} sync={sync} draft={draft} onDraft={setDraft} onShowInvitations={() => setTab("devices")}
              showSending={showSending} sources={sources} />
          ),
        },
      ]}
    />
  );
}
