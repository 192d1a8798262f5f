// The combined content list as a registered view (the browse mode's "content" workspace), whose
// image records open in the workspace's result tab.
import type { ViewProps } from "../../views/viewProps";
import type { ImageHistoryItem } from "../../record-lists";
import { openHistoryRecord } from "../../recognition";
import ContentBrowserList from "./ContentBrowserList";
import { CHOOSE_CONTENT_SOURCE } from "../../state/contentSource";
import { type ContentItem } from "../../records";

const asHistoryRecord = (item: ContentItem): ImageHistoryItem => ({ ...(item.record as Omit<ImageHistoryItem, "id">), id: item.reference.id });

function openResult(item: ContentItem, order: ContentItem[]): void {
  const ids = order.map((entry) => entry.reference.id);
  openHistoryRecord(asHistoryRecord(item), null, ids, ids.length);
}

// The content input beside the list holds the file chooser.
const chooseSource = () => window.dispatchEvent(new CustomEvent(CHOOSE_CONTENT_SOURCE));

export default function ContentBrowserView({ t }: ViewProps) {
  return <ContentBrowserList t={t} onOpenResult={openResult} onChooseSource={chooseSource} />;
}
