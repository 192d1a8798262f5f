// A card is drawn again only when its own data changes: its handlers and actions keep their
// identity across renders and call the newest state through `latest` when used.
import { useRef, type MouseEvent } from "react";
import { referenceKey, type ContentItem, type ContentPageItem, type RecordKind } from "../../records";
import type { CardAction } from "./RecordCard";

interface Latest {
  activate: (row: ContentPageItem, event: MouseEvent | null) => void;
  recordActions: (row: ContentPageItem, item: ContentItem) => CardAction[];
  focusRow: (row: ContentPageItem) => void;
  customize: (kind: RecordKind) => void;
}

export function useStableCards(now: Latest, actionContext: object) {
  const latest = useRef(now);
  latest.current = now;
  const handlerCache = useRef(new WeakMap<ContentPageItem, { activate: (event: MouseEvent) => void; focus: () => void; customize: () => void }>());
  const handlersFor = (row: ContentPageItem) => {
    let handlers = handlerCache.current.get(row);
    if (!handlers) {
      handlers = {
        activate: (event: MouseEvent) => latest.current.activate(row, event),
        focus: () => latest.current.focusRow(row),
        customize: () => row.record && latest.current.customize(row.record.reference.kind),
      };
      handlerCache.current.set(row, handlers);
    }
    return handlers;
  };
  const actionCache = useRef(new WeakMap<ContentPageItem, { context: object; missing: boolean; actions: CardAction[] }>());
  const actionsFor = (row: ContentPageItem, item: ContentItem, isMissing: boolean): CardAction[] => {
    const hit = actionCache.current.get(row);
    if (hit && hit.context === actionContext && hit.missing === isMissing) return hit.actions;
    const actions = latest.current.recordActions(row, item).map((action) => ({
      ...action,
      run: () => latest.current.recordActions(row, item).find((fresh) => fresh.key === action.key)?.run(),
    }));
    actionCache.current.set(row, { context: actionContext, missing: isMissing, actions });
    return actions;
  };
  // Member rows of expanded groups are made here; the same member keeps its row object.
  const memberRowCache = useRef(new Map<string, { base: ContentPageItem; item: ContentItem; row: ContentPageItem }>());
  const memberRow = (base: ContentPageItem, item: ContentItem): ContentPageItem => {
    const key = `${base.key}/${referenceKey(item.reference)}`;
    const hit = memberRowCache.current.get(key);
    if (hit && hit.base === base && hit.item === item) return hit.row;
    const row = { ...base, key, groupId: null, record: item, pinned: false };
    memberRowCache.current.set(key, { base, item, row });
    return row;
  };
  return { handlersFor, actionsFor, memberRow };
}
