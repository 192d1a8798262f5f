// The AI assistant tab: the assistant's own settings, read and saved through its commands.
import { AssistantSettingsPanel } from "../../ai-assistant";
import { useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";

export default function AssistantTab({ open }: Partial<TabProps>) {
  const { t, language } = useTabTranslator();
  return <AssistantSettingsPanel t={t} language={language} active={open !== false} />;
}
