// The pasted-content workspace's history list.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function PasteHistoryView({ t }: ViewProps) {
  return <EmptyView description={t("text_tab_history")} />;
}
