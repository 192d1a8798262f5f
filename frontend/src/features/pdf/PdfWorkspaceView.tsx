// The PDF OCR main view, loaded the first time it is chosen and then kept mounted.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function PdfWorkspaceView({ t }: ViewProps) {
  return <EmptyView description={t("mainview_pdf")} />;
}
