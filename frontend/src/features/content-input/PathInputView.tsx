// The file-reference workspace's input pane.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function PathInputView({ t }: ViewProps) {
  return <EmptyView description={t("path_ref_input_hint")} />;
}
