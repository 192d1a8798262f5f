// What every per-kind list does with its rows the same way: the record pins of its scope, and
// deleting records after the user confirms (with their files when the kind's setting says so).
import { Modal } from "antd";
import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../main-window/feedback";
import { useNavigationLock } from "../main-window/navigationLock";
import { currentSettings } from "../settings/settingsStore";
import { deleteRecords, deletionMessage, DeletionBusyError, type Deletable, type DeletionOutcome } from "./deletion";
import { readPins, setPin, type RecordKind } from "./historyApi";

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

export interface HistoryDeletion {
  /** The confirmation dialogs' host; the list renders it. */
  holder: ReactElement;
  /** Asks, then deletes; `applied` updates the list with what went. */
  confirm: (records: Deletable[]) => void;
  /** A deletion runs (the workspace stays while it does). */
  busy: boolean;
}

export function useHistoryDeletion(t: Translator, kind: RecordKind, filesSetting: string, applied: (outcome: DeletionOutcome, asked: number) => void): HistoryDeletion {
  const [modal, holder] = Modal.useModal();
  const [busy, setBusy] = useState(false);
  useNavigationLock(busy);
  const latest = useRef(applied);
  latest.current = applied;
  const confirm = useCallback(
    (records: Deletable[]) => {
      const withFiles = currentSettings()[filesSetting] === true;
      modal.confirm({
        title: t("history_delete_records_confirm", records.length),
        content: t(withFiles ? "history_delete_files_body" : "history_delete_keep_files_body"),
        okText: t("history_delete_confirm_action"),
        okButtonProps: { danger: true },
        autoFocusButton: "cancel",
        onOk: async () => {
          setBusy(true);
          try {
            const outcome = await deleteRecords(kind, records, withFiles);
            latest.current(outcome, records.length);
            const message = deletionMessage(outcome, withFiles);
            if (message) toast({ kind: message.kind, text: `${t(message.key, ...message.args)}${message.detail ? ` ${message.detail}` : ""}` });
          } catch (error) {
            toast({ kind: "error", text: error instanceof DeletionBusyError ? t("history_delete_busy") : errorText(error) });
          } finally {
            setBusy(false);
          }
        },
      });
    },
    [filesSetting, kind, modal, t],
  );
  return { holder, confirm, busy };
}
