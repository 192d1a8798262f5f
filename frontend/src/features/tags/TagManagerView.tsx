// The tag manager (top-bar action 5).
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function TagManagerView({ t }: ViewProps) {
  return <EmptyView description={t("tag_manage")} />;
}
