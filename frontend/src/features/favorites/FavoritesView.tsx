// The favorites browser drawer (top-bar action 3), loaded on first use.
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";

export default function FavoritesView({ t }: ViewProps) {
  return <EmptyView description={t("favorites_title")} />;
}
