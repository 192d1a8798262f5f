// The pasted-content workspace's history list.
import type { ViewProps } from "../../views/viewProps";
import { KindHistoryList } from "./KindHistoryList";

export default function PasteHistoryView({ t }: ViewProps) {
  return <KindHistoryList t={t} kind="paste" />;
}
