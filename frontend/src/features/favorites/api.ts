// The favorites browser's image commands: favorite pages, the pinned strip, pins and moving an
// archived favorite back to the active history.
import { command } from "../../ipc";
import type { ImageHistoryItem } from "../../record-lists";

export interface FavoritePage {
  items: ImageHistoryItem[];
  total: number;
  nextCursor: string | null;
}

export const queryFavoriteHistory = command<
  { startTimestamp?: number; endTimestamp?: number; search?: string; tagIds?: string[]; cursor: string | null; limit: number },
  FavoritePage | null
>("query_favorite_history");
export const queryPinnedFavoriteHistory = command<void, ImageHistoryItem[] | null>("query_pinned_favorite_history");
export const setHistoryFavoritePin = command<{ recordId: string; pinned: boolean }, ImageHistoryItem[] | null>("set_history_favorite_pin");
export const reorderFavoriteHistoryPins = command<{ recordIds: string[] }, ImageHistoryItem[] | null>("reorder_favorite_history_pins");
export { moveArchivedHistoryToActive } from "../../records";
