// The combined content list as a registered view (the browse mode's "content" workspace), whose
// image records open in the workspace's result tab.
import type { ViewProps } from "../../views/registry";
import type { ImageHistoryItem } from "../history/historyPaging";
import { openHistoryRecord } from "../history/historyResult";
import ContentBrowserList from "./ContentBrowserList";
import type { ContentItem } from "./contentReference";

const asHistoryRecord = (item: ContentItem): ImageHistoryItem => ({ ...(item.record as Omit<ImageHistoryItem, "id">), id: item.reference.id });

function openResult(item: ContentItem, order: ContentItem[]): void {
  const ids = order.map((entry) => entry.reference.id);
  openHistoryRecord(asHistoryRecord(item), null, ids, ids.length);
}

export default function ContentBrowserView({ t }: ViewProps) {
  return <ContentBrowserList t={t} onOpenResult={openResult} />;
}
