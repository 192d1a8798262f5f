// The file-reference workspace's history list.
import type { ViewProps } from "../../views/viewProps";
import { KindHistoryList } from "./KindHistoryList";

export default function PathHistoryView({ t }: ViewProps) {
  return <KindHistoryList t={t} kind="path_ref" />;
}
