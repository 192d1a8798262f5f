// Favorite images: the pinned strip in its own order, then the favorites newest first, paged by
// cursor. Unfavoriting offers an undo; unpinning one offers an undo that restores its place.
import { App as AntApp, Button, Dropdown, Popconfirm, Spin, type MenuProps } from "antd";
import { MoreOutlined } from "@ant-design/icons";
import dayjs from "dayjs";
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { errorText, useFailureMessages } from "../../feedback/failureNotice";
import { dayBounds, recordPreviewText, RecordTime } from "../../record-lists";
import { RecordFilters, useRecordFilters } from "../../record-lists/RecordFilters";
import type { ImageHistoryItem } from "../../record-lists";
import { moveArchivedHistoryToActive, queryFavoriteHistory, queryPinnedFavoriteHistory, reorderFavoriteHistoryPins, setHistoryFavoritePin } from "./api";
import { copyRecordImage, copyScope, deleteRecord, isCancellation, revealRecordFile, setRecordFavorite, showUndoToast, type ContentItem, imageDeleteGuard } from "../../records";
import { currentSettings } from "../../app-settings";
import { requestRecordTransfer } from "../../feedback/transferRequests";

const PAGE_SIZE = 100;
type Item = ImageHistoryItem & { id: string };
const itemsOf = (answer: unknown): Item[] => (Array.isArray(answer) ? answer.filter((i): i is Item => typeof i?.id === "string") : []);

export function FavoriteImages({ t, open }: { t: Translator; open?: boolean }) {
  const { message, modal } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const [pinned, setPinned] = useState<Item[]>([]);
  const [items, setItems] = useState<Item[]>([]);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const filters = useRecordFilters();
  const { search, range, tagIds } = filters;
  const [latest, setLatest] = useState<number | null>(null);
  const reordering = useRef(false);
  const request = useRef(0);
  const bounds = useMemo(() => (range ? dayBounds(range) : {}), [range]);
  const unfiltered = !range && !search && tagIds.length === 0;
  const pinBusy = useRef(new Set<string>());

  const loadPage = useCallback(
    async (from: string | null) => {
      const mine = ++request.current;
      setLoading(true);
      try {
        const [page, strip] = await Promise.all([
          queryFavoriteHistory({ ...bounds, ...(search ? { search } : {}), ...(tagIds.length > 0 ? { tagIds } : {}), cursor: from, limit: PAGE_SIZE }),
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
        // The latest favorite time is read only from the unfiltered list.
        if (unfiltered) {
          const times = fresh.map((i) => Number(i.favoritedAt) || 0);
          setLatest((before) => Math.max(from ? (before ?? 0) : 0, ...times) || null);
        }
        setTotal(Number(page.total) || 0);
        setCursor(page.nextCursor ?? null);
        setFailed(false);
      } catch (error) {
        if (mine !== request.current) return;
        if (!from) {
          setItems([]);
          setFailed(true);
        } else failures.text(errorText(error));
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    [search, bounds, tagIds, unfiltered, message],
  );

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
    if (pinBusy.current.has(item.id) || reordering.current) return;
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
      failures.error("favorite_pin_update_failed", error);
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
      if (!isCancellation(error)) failures.error("favorite_update_failed", error);
    }
  };

  // Alt+Left/Right or a drag moves a pinned favorite; the full order is sent and restored on failure.
  const movePinned = async (event: KeyboardEvent<HTMLLIElement>, at: number) => {
    if (!event.altKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight") || reordering.current) return;
    event.preventDefault();
    await reorderPinned(at, at + (event.key === "ArrowLeft" ? -1 : 1));
  };
  const dragged = useRef<number | null>(null);
  const dropPinned = async (event: DragEvent<HTMLLIElement>, at: number) => {
    event.preventDefault();
    const from = dragged.current;
    dragged.current = null;
    if (from !== null) await reorderPinned(from, at);
  };
  const reorderPinned = async (at: number, to: number) => {
    if (reordering.current || to === at || to < 0 || to >= pinned.length) return;
    const earlier = pinned;
    const next = [...pinned];
    const [moved] = next.splice(at, 1);
    next.splice(to, 0, moved);
    setPinned(next);
    reordering.current = true;
    try {
      setPinned(itemsOf(await reorderFavoriteHistoryPins({ recordIds: next.map((i) => i.id) })));
      requestAnimationFrame(() => document.querySelector<HTMLElement>(`.favorite-pinned [data-record-id='${moved.id}']`)?.focus());
    } catch (error) {
      setPinned(earlier);
      failures.error("favorites_pin_order_failed", error);
    } finally {
      reordering.current = false;
    }
  };

  const remove = async (item: Item) => {
    try {
      const withFiles = currentSettings().delete_ocr_files_immediately === true;
      if (!(await deleteRecord({ reference: { kind: "ocr", id: item.id }, record: item } as ContentItem, withFiles, t, imageDeleteGuard(t)))) return;
      setItems((now) => now.filter((i) => i.id !== item.id));
      setPinned((now) => now.filter((i) => i.id !== item.id));
      setTotal((n) => Math.max(0, n - 1));
      if (!withFiles) message.success(t("favorites_deleted"));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr"] } }));
    } catch (error) {
      if (!isCancellation(error)) failures.error("content_operation_failed_detail", error);
    }
  };

  const moveBack = async (item: Item) => {
    try {
      await moveArchivedHistoryToActive({ ids: [item.id] });
      message.success(t("favorite_restored"));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr"] } }));
      await loadPage(null);
    } catch (error) {
      failures.error("content_operation_failed_detail", error);
    }
  };

  // A menu action; its failure shows the title with the error's text, or the title alone.
  const attempt = (run: () => Promise<void>, title: MessageKey, withDetail = true) => () =>
    void run().catch((error) => {
      if (!isCancellation(error)) failures.error(title, withDetail ? error : undefined);
    });
  const menu = (item: Item, isPinned: boolean): MenuProps["items"] => {
    const content = { reference: { kind: "ocr", id: item.id }, record: item } as ContentItem;
    const hasText = String(item.result ?? "").trim() !== "";
    const hasImage = typeof item.imagePath === "string" && item.imagePath !== "";
    return [
      { key: "lan-transfer", label: t("record_menu_transfer_to_devices"), onClick: () => requestRecordTransfer([{ kind: "ocr", id: String(item.id) }]) },
      { key: "pin", label: isPinned ? t("favorite_unpin") : t("favorite_pin"), onClick: () => void setPin(item, !isPinned) },
      { key: "unfavorite", label: t("favorite_remove"), onClick: () => void unfavorite(item) },
      { type: "divider" },
      ...(hasText ? [{ key: "copy-text", label: t("copy_recognized_text"), onClick: attempt(() => copyScope([content.reference], "text", t), "msg_copy_failed") }] : []),
      ...(hasImage
        ? [
            { key: "copy-image", label: t("copy_original_image"), onClick: attempt(() => copyRecordImage(content, t), "msg_copy_failed") },
            { key: "copy-path", label: t("copy_image_path"), onClick: attempt(() => copyScope([content.reference], "paths", t), "msg_copy_failed") },
            { key: "reveal", label: t("reveal_image_in_folder"), onClick: attempt(() => revealRecordFile(content, t), "reveal_image_in_folder_failed", false) },
          ]
        : []),
      ...(item.archiveMonth ? [{ key: "move-back", label: t("favorite_restore_history"), onClick: () => void moveBack(item) }] : []),
      { type: "divider" },
      {
        key: "delete",
        danger: true,
        label: t("delete"),
        onClick: () => modal.confirm({ title: t("favorites_delete_confirm"), okText: t("delete"), cancelText: t("cancel"), okButtonProps: { danger: true }, onOk: () => remove(item) }),
      },
    ] as MenuProps["items"];
  };
  const row = (item: Item, isPinned: boolean, at: number) => (
    <li
      key={`${isPinned ? "pin" : "row"}-${item.id}`}
      className="favorite-row"
      data-kind="ocr"
      data-record-id={item.id}
      data-pinned={isPinned}
      tabIndex={isPinned ? 0 : undefined}
      aria-label={isPinned ? t("favorites_pinned_item_aria") : undefined}
      onKeyDown={isPinned ? (event) => void movePinned(event, at) : undefined}
      draggable={isPinned}
      onDragStart={isPinned ? () => (dragged.current = at) : undefined}
      onDragOver={isPinned ? (event) => event.preventDefault() : undefined}
      onDrop={isPinned ? (event) => void dropPinned(event, at) : undefined}
    >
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
      <Popconfirm title={t("favorites_delete_confirm")} okText={t("delete")} cancelText={t("cancel")} onConfirm={() => remove(item)}>
        <Button size="small" type="text" danger className="favorite-delete">
          {t("delete")}
        </Button>
      </Popconfirm>
      <Dropdown trigger={["click"]} menu={{ items: menu(item, isPinned), className: "favorite-menu-items" }}>
        <Button size="small" type="text" className="favorite-menu" aria-label={t("favorites_more_actions")} icon={<MoreOutlined />} />
      </Dropdown>
    </li>
  );

  const pinnedIds = new Set(pinned.map((p) => p.id));
  return (
    <div className="favorite-images">
      <div className="favorite-toolbar">
        <RecordFilters t={t} className="favorite" filters={filters} rangeLabel="favorites_time_filter_label" scope={{ kind: "ocr", scope: "favorites" }} />
        <span className="favorite-total" data-total={total}>
          {t("favorites_count", total)}
        </span>
        {latest && <span className="favorite-latest">{t("favorites_latest", dayjs(latest).format("YYYY-MM-DD HH:mm"))}</span>}
        {loading && <Spin size="small" />}
      </div>
      {failed && (
        <div className="favorite-error" role="alert">
          {t("favorites_load_failed")} <Button size="small" onClick={() => void loadPage(null)}>{t("retry")}</Button>
        </div>
      )}
      {pinned.length > 0 && (
        <ol className="favorite-pinned" aria-label={t("favorites_pinned_region")}>
          {pinned.map((item, at) => row(item, true, at))}
        </ol>
      )}
      {!failed && !loading && items.length === 0 && pinned.length === 0 && <div className="favorite-empty">{t("favorites_empty")}</div>}
      <ol className="favorite-list">{items.filter((item) => !pinnedIds.has(item.id)).map((item, at) => row(item, false, at))}</ol>
      {cursor && (
        <Button className="favorite-load-more" loading={loading} onClick={() => void loadPage(cursor)}>
          {t("content_load_more")}
        </Button>
      )}
    </div>
  );
}
