// The device-transfer workspace.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function DeviceTransferView({ t }: ViewProps) {
  return <EmptyView description={t("lan_live_title")} />;
}
