// The image workspace's history list (its result/history tabs' history tab).
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function ImageHistoryView({ t }: ViewProps) {
  return <EmptyView description={t("history_empty")} />;
}
