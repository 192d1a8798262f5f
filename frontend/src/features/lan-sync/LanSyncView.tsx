// The LAN sync drawer (top-bar action 6): devices, pairing and the sync session; loaded on first use.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function LanSyncView({ t }: ViewProps) {
  return <EmptyView description={t("lan_sync_intro")} />;
}
