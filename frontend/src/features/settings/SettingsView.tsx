// The settings dialog (top-bar action 8), loaded on first use.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function SettingsView({ t }: ViewProps) {
  return <EmptyView description={t("settings")} />;
}
