// Deleting records from the list: the confirmation's request, each kind's "delete files too"
// setting, the main window's guard for image records, and where the focus goes afterwards.
import { useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import type { Translator } from "../../i18n/catalogue";
import type { DeleteRequest } from "../../record-lists/DeleteConfirm";
import { deleteRecord, guardedDelete, isFavorite, isPastedText, referenceKey, type ContentItem, type ContentPageItem, type ContentReference, type RecordKind } from "../../records";
import type { ActionRunner } from "./useActionRunner";

const DELETE_SETTING: Record<RecordKind, string> = {
  ocr: "delete_ocr_files_immediately",
  paste: "delete_paste_files_immediately",
  path_ref: "delete_path_files_immediately",
};

export function useRecordDeletion(options: {
  t: Translator;
  settings: Record<string, unknown>;
  hold: ActionRunner["hold"];
  setSelected: Dispatch<SetStateAction<Map<string, ContentReference>>>;
  scrollRef: RefObject<HTMLDivElement | null>;
  rows: ContentPageItem[];
}) {
  const { t, settings, hold, setSelected, scrollRef, rows } = options;
  const [deleteRequest, setDeleteRequest] = useState<DeleteRequest | null>(null);
  const filesFor = (kind: RecordKind) => settings[DELETE_SETTING[kind]] === true;
  const focusAfterDelete = useRef<{ key: string; index: number } | null>(null);

  const askDelete = (items: ContentItem[], anchor: () => HTMLElement | null) => {
    const kinds = new Set(items.map((item) => item.reference.kind));
    const files: boolean | "mixed" = kinds.size > 1 ? "mixed" : filesFor(items[0].reference.kind);
    const byKey = new Map(items.map((item) => [referenceKey(item.reference), item]));
    setDeleteRequest({
      candidates: items.map((item) => ({
        key: referenceKey(item.reference),
        favorite: isFavorite(item.record),
        versions: isPastedText(item) ? Number(item.record.versionCount ?? 0) || 0 : 0,
      })),
      files,
      anchor,
      run: (keys) =>
        hold(async () => {
          // The main window's hook is asked once for all image records; a refusal deletes nothing.
          const imageIds = keys.flatMap((key) => (byKey.get(key)!.reference.kind === "ocr" ? [byKey.get(key)!.reference.id] : []));
          const ran = await guardedDelete(imageIds, t, async () => {
            for (const key of keys) {
              const item = byKey.get(key)!;
              await deleteRecord(item, filesFor(item.reference.kind), t);
              setSelected((current) => {
                if (!current.has(key)) return current;
                const next = new Map(current);
                next.delete(key);
                return next;
              });
            }
          });
          if (!ran) throw t("content_operation_unavailable");
        }),
    });
  };

  /** Asks to delete one row's record; the focus afterwards goes to the row after it. */
  const askDeleteRow = (row: ContentPageItem, item: ContentItem) => {
    focusAfterDelete.current = { key: row.key, index: rows.findIndex((r) => r.key === row.key) };
    askDelete([item], () => {
      const card = scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(row.key)}"]`);
      return card?.querySelector<HTMLElement>("[data-action='delete']") ?? card?.querySelector<HTMLElement>("[data-action='more']") ?? null;
    });
  };

  // After the dialog closes the focus goes back to the anchor, else the next row.
  const closeDelete = (deleted: boolean) => {
    setDeleteRequest(null);
    const remembered = focusAfterDelete.current;
    focusAfterDelete.current = null;
    requestAnimationFrame(() => {
      const root = scrollRef.current;
      if (!root) return;
      const find = (key: string) => root.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`);
      let target: HTMLElement | null = remembered ? find(remembered.key) : null;
      if (deleted && remembered) {
        const nextRow = rows[remembered.index + 1] ?? rows[remembered.index];
        target = (nextRow && find(nextRow.key)) || root.querySelectorAll<HTMLElement>(".content-rows [data-row-key]")[remembered.index] || null;
      }
      (target ?? root).focus();
    });
  };

  return { deleteRequest, askDelete, askDeleteRow, closeDelete };
}
