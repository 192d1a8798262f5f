// The receipt of one write a turn's tool made: its tool and status, confirm or undo of its
// changes through the AI history, and a link to the history filtered to those changes.
import { App as AntApp, Button } from "antd";
import { useCallback, useEffect, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { useFailureMessages } from "../../feedback/failureNotice";
import { getAiOperationDetail, historyErrorText, listenHistoryEvents, operationCount, resolveAiOperationHistory, type AiOperation } from "../../ai-operations";

/** A tool's display name, or its raw name when the catalogue has none. */
export function toolLabel(t: Translator, name: string): string {
  const key = `ai_history_tool_${name}` as MessageKey;
  const label = t(key);
  return label !== key ? label : name;
}

export function OperationReceipt({ operationId, t }: { operationId: string; t: Translator }) {
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const [operation, setOperation] = useState<AiOperation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      setOperation(await getAiOperationDetail({ id: operationId, revealPrivate: false }));
      setError(null);
    } catch (e) {
      setError(historyErrorText(t, e));
    }
  }, [operationId, t]);

  useEffect(() => {
    void load();
    let stop: (() => void) | undefined;
    let gone = false;
    void listenHistoryEvents(() => void load()).then((undo) => (gone ? undo() : (stop = undo)));
    return () => {
      gone = true;
      stop?.();
    };
  }, [load]);

  const resolve = async (action: "confirm" | "undo") => {
    if (busy) return;
    setBusy(true);
    try {
      const { changed } = await resolveAiOperationHistory({ changeIds: [], operationIds: [operationId], action });
      void message.success(t(action === "confirm" ? "ai_history_confirmed_count" : "ai_history_undone_count", changed));
      window.dispatchEvent(new CustomEvent("tessmark:ai-workspace-changed"));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr", "paste", "path_ref"] } }));
    } catch (e) {
      failures.text(historyErrorText(t, e));
    } finally {
      setBusy(false);
      void load();
    }
  };

  if (!operation)
    return error ? <div className="ai-receipt ai-receipt-failed" data-ai-receipt={operationId} data-ai-receipt-error>{error}</div> : null;
  if (operation.category !== "write") return null;
  const confirmable = operationCount(operation, "confirm");
  const undoable = operationCount(operation, "undo");
  const openHistory = () =>
    window.dispatchEvent(new CustomEvent("tessmark:open-ai-history", { detail: { changeIds: operation.changes.map((c) => c.id) } }));
  return (
    <div className="ai-receipt" data-ai-receipt={operationId} data-ai-receipt-status={operation.status}>
      <div className="ai-receipt-head">
        <span className="ai-receipt-tool">{toolLabel(t, operation.tool)}</span>
        <span className="ai-receipt-status">{t(`ai_history_status_${operation.status}` as MessageKey)}</span>
        {confirmable > 0 && (
          <Button size="small" disabled={busy} data-ai-receipt-confirm onClick={() => void resolve("confirm")}>{t("ai_history_confirm")}</Button>
        )}
        {undoable > 0 && !operation.undoBlockedByLater && (
          <Button size="small" danger disabled={busy} data-ai-receipt-undo onClick={() => void resolve("undo")}>{t("ai_history_undo")}</Button>
        )}
        <Button size="small" type="link" data-ai-receipt-history onClick={openHistory}>{t("ai_assistant_receipt_view_history")}</Button>
      </div>
      {undoable > 0 && operation.undoBlockedByLater && <div className="ai-receipt-hint" data-ai-receipt-blocked>{t("ai_history_undo_later")}</div>}
      {error && <div className="ai-receipt-error">{error}</div>}
    </div>
  );
}
