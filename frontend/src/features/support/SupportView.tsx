// The support reminder dialog (top-bar action 7).
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function SupportView({ t }: ViewProps) {
  return <EmptyView description={t("payment_reward")} />;
}
