// The image workspace's recognition result (the result tab). Its text keeps the browser's context menu.
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";

export default function OcrResultView({ t }: ViewProps) {
  return <EmptyView description={t("result_placeholder")} className="result-area" />;
}
