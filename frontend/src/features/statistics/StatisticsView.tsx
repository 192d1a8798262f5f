// The statistics drawer (top-bar action 2), loaded on first use.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function StatisticsView({ t }: ViewProps) {
  return <EmptyView description={t("stats_title")} />;
}
