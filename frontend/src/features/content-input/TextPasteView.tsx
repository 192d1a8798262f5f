// The pasted-content workspace's input pane.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function TextPasteView({ t }: ViewProps) {
  return <EmptyView description={t("text_paste_hint_title")} />;
}
