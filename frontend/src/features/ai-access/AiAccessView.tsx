// The AI access panel (top-bar action 1): agent access, data scope and action permissions.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function AiAccessView({ t }: ViewProps) {
  return <EmptyView description={t("lan_ai_title")} />;
}
