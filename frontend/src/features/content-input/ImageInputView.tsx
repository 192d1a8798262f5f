// The image workspace's input pane: the drop zone for images to recognise.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";
import "./content-input.css";

export default function ImageInputView({ t }: ViewProps) {
  return <EmptyView description={t("drop_zone_title")} className="drop-zone" />;
}
