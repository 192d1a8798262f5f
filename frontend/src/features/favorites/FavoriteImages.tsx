// Favorite images: the pinned strip in its own order, then the favorites newest first, paged by
// cursor. Unfavoriting offers an undo; unpinning one offers an undo that restores its place.
import { App as AntApp, Button, Input, Spin } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import { recordPreviewText } from "../archive";
import { isCancellation, RecordTime, setRecordFavorite, showUndoToast } from "../content-browser";
import type { ImageHistoryItem } from "../history";
import { moveArchivedHistoryToActive, queryFavoriteHistory, queryPinnedFavoriteHistory, reorderFavoriteHistoryPins, setHistoryFavoritePin } from "./api";

const PAGE_SIZE = 100;
type Item = ImageHistoryItem & { id: string };
const itemsOf = (answer: unknown): Item[] => (Array.isArray(answer) ? answer.filter((i): i is Item => typeof i?.id === "string") : []);

export function FavoriteImages({ t, open }: { t: Translator; open?: boolean }) {
  const { message } = AntApp.useApp();
  const [pinned, setPinned] = useState<Item[]>([]);
  const [items, setItems] = useState<Item[]>([]);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const [searchText, setSearchText] = useState("");
  const [search, setSearch] = useState("");
  const request = useRef(0);
  const pinBusy = useRef(new Set<string>());

  const loadPage = useCallback(
    async (from: string | null) => {
      const mine = ++request.current;
      setLoading(true);
      try {
        const [page, strip] = await Promise.all([
          queryFavoriteHistory({ ...(search ? { search } : {}), cursor: from, limit: PAGE_SIZE }),
          from ? Promise.resolve(null) : queryPinnedFavoriteHistory(),
        ]);
        if (mine !== request.current) return;
        if (!page || !Array.isArray(page.items)) throw new Error("query_favorite_history returned an invalid page");
        const fresh = itemsOf(page.items);
        setItems((before) => {
          if (!from) return fresh;
          const seen = new Set(before.map((i) => i.id));
          return [...before, ...fresh.filter((i) => !seen.has(i.id))];
        });
        if (!from) setPinned(itemsOf(strip));
        setTotal(Number(page.total) || 0);
        setCursor(page.nextCursor ?? null);
        setFailed(false);
      } catch (error) {
        if (mine !== request.current) return;
        if (!from) {
          setItems([]);
          setFailed(true);
        } else message.error(errorText(error));
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    [search, message],
  );

  useEffect(() => {
    const timer = setTimeout(() => setSearch(searchText.trim()), 250);
    return () => clearTimeout(timer);
  }, [searchText]);

  useEffect(() => {
    if (!open) return;
    void loadPage(null);
    const reload = (event: Event) => {
      const detail = (event as CustomEvent).detail as { kind?: string; scope?: string } | undefined;
      if (!detail || (detail.kind === "ocr" && detail.scope === "favorites")) void loadPage(null);
    };
    window.addEventListener("tessmark:record-pins-changed", reload);
    return () => window.removeEventListener("tessmark:record-pins-changed", reload);
  }, [open, loadPage]);

  const setPin = async (item: Item, pin: boolean) => {
    if (pinBusy.current.has(item.id)) return;
    pinBusy.current.add(item.id);
    const earlier = pinned.map((p) => p.id);
    try {
      setPinned(itemsOf(await setHistoryFavoritePin({ recordId: item.id, pinned: pin })));
      window.dispatchEvent(new CustomEvent("tessmark:record-pins-changed", { detail: { kind: "ocr", scope: "favorites" } }));
      if (!pin) {
        showUndoToast({
          key: `favorite-unpin:${item.id}`,
          text: t("favorite_unpin"),
          t,
          errorText: (error) => t("favorite_pin_update_failed") + "：" + errorText(error),
          undo: async () => {
            await setHistoryFavoritePin({ recordId: item.id, pinned: true });
            setPinned(itemsOf(await reorderFavoriteHistoryPins({ recordIds: earlier })));
            await loadPage(null);
          },
        });
      }
    } catch (error) {
      message.error(t("favorite_pin_update_failed") + "：" + errorText(error));
    } finally {
      pinBusy.current.delete(item.id);
    }
  };

  const unfavorite = async (item: Item) => {
    try {
      await setRecordFavorite({ kind: "ocr", id: item.id }, false, t, (answer) => {
        const stillFavorite = (answer as { favoritedAt?: unknown } | null)?.favoritedAt;
        if (stillFavorite) void loadPage(null);
      });
      setItems((now) => now.filter((i) => i.id !== item.id));
      setPinned((now) => now.filter((i) => i.id !== item.id));
      setTotal((n) => Math.max(0, n - 1));
    } catch (error) {
      if (!isCancellation(error)) message.error(t("favorite_update_failed", errorText(error)));
    }
  };

  const moveBack = async (item: Item) => {
    try {
      await moveArchivedHistoryToActive({ ids: [item.id] });
      message.success(t("favorite_restored"));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr"] } }));
      await loadPage(null);
    } catch (error) {
      message.error(t("content_operation_failed_detail", errorText(error)));
    }
  };

  const row = (item: Item, isPinned: boolean) => (
    <li key={`${isPinned ? "pin" : "row"}-${item.id}`} className="favorite-row" data-kind="ocr" data-record-id={item.id} data-pinned={isPinned}>
      <RecordTime t={t} record={item} className="favorite-row-time" />
      <span className="favorite-row-text">{recordPreviewText("ocr", item, t("archive_pending_ocr"), t("archive_no_text"))}</span>
      {item.archiveMonth && <span className="favorite-archived">{t("favorite_archived")}</span>}
      <Button size="small" type="text" className="favorite-pin-toggle" onClick={() => void setPin(item, !isPinned)}>
        {isPinned ? t("favorite_unpin") : t("favorite_pin")}
      </Button>
      <Button size="small" type="text" className="favorite-remove" onClick={() => void unfavorite(item)}>
        {t("favorite_remove")}
      </Button>
      {item.archiveMonth && (
        <Button size="small" type="text" className="favorite-move-back" onClick={() => void moveBack(item)}>
          {t("favorite_restore_history")}
        </Button>
      )}
    </li>
  );

  const pinnedIds = new Set(pinned.map((p) => p.id));
  return (
    <div className="favorite-images">
      <div className="favorite-toolbar">
        <Input.Search className="favorite-search" allowClear placeholder={t("favorites_search_placeholder")} value={searchText} onChange={(event) => setSearchText(event.target.value)} />
        <span className="favorite-total" data-total={total}>
          {t("favorites_count", total)}
        </span>
        {loading && <Spin size="small" />}
      </div>
      {failed && (
        <div className="favorite-error" role="alert">
          {t("favorites_load_failed")} <Button size="small" onClick={() => void loadPage(null)}>{t("retry")}</Button>
        </div>
      )}
      {pinned.length > 0 && (
        <ol className="favorite-pinned" aria-label={t("favorites_pinned_region")}>
          {pinned.map((item) => row(item, true))}
        </ol>
      )}
      {!failed && !loading && items.length === 0 && pinned.length === 0 && <div className="favorite-empty">{t("favorites_empty")}</div>}
      <ol className="favorite-list">{items.filter((item) => !pinnedIds.has(item.id)).map((item) => row(item, false))}</ol>
      {cursor && (
        <Button className="favorite-load-more" loading={loading} onClick={() => void loadPage(cursor)}>
          {t("content_load_more")}
        </Button>
      )}
    </div>
  );
}
