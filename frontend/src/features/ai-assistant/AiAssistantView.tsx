// The AI assistant workspace.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function AiAssistantView({ t }: ViewProps) {
  return <EmptyView description={t("tab_ai_assistant")} />;
}
