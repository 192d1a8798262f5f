// What every per-kind list does with its rows the same way: the record pins of its scope, and
// deleting records after the user confirms (with their files when the kind's setting says so);
// a soft delete of image records offers its undo in the toast.
import { createElement, useCallback, useEffect, useRef, useState, type ReactElement, type RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { useNavigationLock } from "../../state/navigationLock";
import { shownErrorText } from "../../feedback/failureNotice";
import { DeleteConfirm, type DeleteRequest } from "../../record-lists";
import { deleteRecords, deletionMessage, DeletionBusyError, undoDeletion, type Deletable, type DeletionOutcome } from "./deletion";
import { readPins, setPin } from "./api";
import { showDeleteReport, showUndoToast, type RecordKind, guardedDelete } from "../../records";
import { currentSettings } from "../../app-settings";

/** The list's pins (record id to position), read again on `refresh`; a toggle shows the answer's pins. */
export function useHistoryPins(kind: RecordKind, scope: "history" | "favorites" = "history") {
  const [pins, setPins] = useState<Map<string, number>>(new Map());
  const refresh = useCallback(() => {
    readPins(kind, scope).then(setPins, (error) => console.error("[history] pins failed", error));
  }, [kind, scope]);
  useEffect(refresh, [refresh]);
  const toggle = useCallback(async (recordId: string, pinned: boolean) => setPins(await setPin(kind, recordId, pinned)), [kind]);
  return { pins, refresh, toggle };
}

/** A record offered for deletion: what the confirmation counts and what the delete needs. */
export interface DeletionCandidate extends Deletable {
  favorite: boolean;
  /** Saved versions that go with the record (pasted texts). */
  versions: number;
}

export interface HistoryDeletion {
  /** The confirmation while one is open; the list renders it. */
  dialog: ReactElement | null;
  /** Asks at the anchor (the record's menu button or the bulk toolbar), then deletes; `applied` updates the list with what went. */
  confirm: (records: DeletionCandidate[], anchor: () => HTMLElement | null) => void;
  /** A deletion runs (the workspace stays while it does). */
  busy: boolean;
}

/**
 * Deletion through the shared confirmation: favorites kept when asked, saved versions counted,
 * failures kept inside the dialog, and a delete with files reported like the combined list does.
 * After closing, the focus goes back to the anchor, else to the row now at the first deleted
 * row's place, else to the list.
 */
export function useHistoryDeletion(
  t: Translator,
  kind: RecordKind,
  filesSetting: string,
  listRef: RefObject<HTMLElement | null>,
  applied: (outcome: DeletionOutcome) => void,
): HistoryDeletion {
  const [request, setRequest] = useState<DeleteRequest | null>(null);
  const [busy, setBusy] = useState(false);
  useNavigationLock(busy);
  const latest = useRef(applied);
  latest.current = applied;
  const focusAfter = useRef<{ anchor: () => HTMLElement | null; index: number }>({ anchor: () => null, index: -1 });

  const confirm = useCallback(
    (records: DeletionCandidate[], anchor: () => HTMLElement | null) => {
      const withFiles = currentSettings()[filesSetting] === true;
      const rows = [...(listRef.current?.querySelectorAll<HTMLElement>("[data-history-row]") ?? [])];
      const ids = new Set(records.map((r) => r.id));
      focusAfter.current = { anchor, index: rows.findIndex((row) => ids.has(row.dataset.recordId ?? "")) };
      // Records gone in an earlier try of this dialog are not asked for again.
      const gone = new Set<string>();
      setRequest({
        candidates: records.map((r) => ({ key: r.id, favorite: r.favorite, versions: r.versions })),
        files: withFiles,
        // Image records deleted without their files come back with the toast's undo.
        undoable: !withFiles && kind === "ocr",
        anchor,
        run: async (keys) => {
          const chosen = records.filter((r) => keys.includes(r.id) && !gone.has(r.id));
          setBusy(true);
          try {
            // Image records ask the main window's hook first (an image open in the annotation editor stays).
            const done: { outcome?: DeletionOutcome } = {};
            const ran = await guardedDelete(kind === "ocr" ? chosen.map((r) => r.id) : [], t, async () => {
              try {
                done.outcome = await deleteRecords(kind, chosen, withFiles);
              } catch (error) {
                throw error instanceof DeletionBusyError ? t("history_delete_busy") : error;
              }
            });
            const outcome = done.outcome;
            if (!ran || !outcome) throw t("content_operation_unavailable");
            for (const id of outcome.removedIds) gone.add(id);
            latest.current(outcome);
            const message = deletionMessage(outcome, withFiles);
            if (outcome.failedIds.length > 0 && message) throw `${t(message.key, ...message.args)}${message.detail ? ` ${message.detail}` : ""}`;
            if (outcome.files) showDeleteReport(outcome.files, t);
            else if (message && outcome.undoToken) {
              const undoToken = outcome.undoToken;
              showUndoToast({
                key: `delete:${kind}:${undoToken}`,
                text: t(message.key, ...message.args),
                undo: () => undoDeletion(undoToken),
                errorText: (error) => t("content_operation_failed_detail", shownErrorText(t, error)),
                t,
              });
            } else if (message) toast({ kind: message.kind, text: t(message.key, ...message.args) });
          } finally {
            setBusy(false);
          }
        },
      });
    },
    [filesSetting, kind, listRef, t],
  );

  const close = useCallback(
    () => {
      setRequest(null);
      const { anchor, index } = focusAfter.current;
      requestAnimationFrame(() => {
        const list = listRef.current;
        const back = anchor();
        const rows = [...(list?.querySelectorAll<HTMLElement>("[data-history-row]") ?? [])];
        const target = back?.isConnected ? back : index >= 0 ? rows[index] ?? rows.at(-1) : undefined;
        (target ?? list)?.focus();
      });
    },
    [listRef],
  );

  const dialog = request ? createElement(DeleteConfirm, { t, request, onClose: close }) : null;
  return { dialog, confirm, busy };
}

/** A record's anchor in a list: its "more" button, else its row. */
export function rowAnchor(listRef: RefObject<HTMLElement | null>, id: string): () => HTMLElement | null {
  return () => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-history-row][data-record-id="${CSS.escape(id)}"]`) ?? null;
    return row?.querySelector<HTMLElement>(".history-row-menu") ?? row;
  };
}
