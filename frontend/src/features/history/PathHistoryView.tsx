// The file-reference workspace's history list.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function PathHistoryView({ t }: ViewProps) {
  return <EmptyView description={t("path_ref_list_title")} />;
}
