// The archive browser drawer (top-bar action 4), loaded on first use.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function ArchiveView({ t }: ViewProps) {
  return <EmptyView description={t("archive_browser_title")} />;
}
