// The review of the AI's cleanup suggestions: records the AI marked for cleanup, page by page,
// each kept on the user's word (a reviewed write of the record's cleanup mark) or looked at first.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Empty, Modal, Pagination, Spin, Tag } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { listen, ErrorCodes, hasErrorCode } from "../../ipc";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { getAiCleanupImage, getAiCleanupRecord, keepAiCleanupRecord, listAiCleanupSuggestions, type CleanupSuggestion, type CleanupSuggestionPage } from "../../ai-operations/api";
import { RecordViewer } from "./ChangeRows";
import "./ai-history.css";
import { CLEANUP_PAGE_SIZE, cleanupKeepErrorKey, cleanupPageAfterKeep, lastCleanupPage } from "../../ai-operations/historyRules";
import { isCancellation, reviewedWrite } from "../../records";

function suggestionLabel(t: Translator, item: CleanupSuggestion, locale: string | undefined): string {
  if (item.concealed) return t("ai_cleanup_private");
  if (item.label) return item.label;
  if (item.kind === "paste") return t("ai_permission_paste");
  return item.recordAtMs !== null ? t("ai_cleanup_image_at", new Date(item.recordAtMs).toLocaleString(locale)) : t("ai_cleanup_image_no_text");
}

export function CleanupReview({ t, open, onClose }: { t: Translator; open: boolean; onClose: () => void }) {
  const [page, setPage] = useState<CleanupSuggestionPage | null>(null);
  const [offset, setOffset] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [keeping, setKeeping] = useState<string | null>(null);
  const [viewing, setViewing] = useState<CleanupSuggestion | null>(null);
  const generation = useRef(0);
  const offsetRef = useRef(0);

  // Answers the page shown, or throws; a later call makes an earlier one's answer moot.
  const load = useCallback(async (wanted: number, clear = false): Promise<void> => {
    const mine = ++generation.current;
    if (clear) setPage(null);
    setLoading(true);
    setError(null);
    try {
      let at = wanted;
      let answer = await listAiCleanupSuggestions({ offset: at });
      // Past the end (the list shrank meanwhile): the last page instead.
      const last = lastCleanupPage(answer.total);
      if (at >= answer.total && at !== last) {
        at = last;
        answer = await listAiCleanupSuggestions({ offset: at });
      }
      if (mine !== generation.current) return;
      offsetRef.current = at;
      setOffset(at);
      setPage(answer);
      setLoading(false);
    } catch (failure) {
      if (mine !== generation.current) return;
      setLoading(false);
      throw failure;
    }
  }, []);
  const show = useCallback(
    (wanted: number, clear = false) => load(wanted, clear).catch(() => setError(t("ai_cleanup_load_failed"))),
    [load, t],
  );

  useEffect(() => {
    if (!open) return;
    let disposed = false;
    let stopPrivacy: (() => void) | null = null;
    const reload = () => void show(offsetRef.current);
    const clearAndReload = () => void show(offsetRef.current, true);
    window.addEventListener("tessmark:ai-workspace-changed", reload);
    window.addEventListener("tessmark:privacy-record-tags-changed", clearAndReload);
    // The first page is asked only once privacy changes can reach the list, so none is missed.
    listen("privacy-management-changed", () => clearAndReload()).then(
      (stop) => {
        if (disposed) return stop();
        stopPrivacy = stop;
        void show(0);
      },
      () => void show(0),
    );
    return () => {
      disposed = true;
      generation.current++;
      stopPrivacy?.();
      window.removeEventListener("tessmark:ai-workspace-changed", reload);
      window.removeEventListener("tessmark:privacy-record-tags-changed", clearAndReload);
    };
  }, [open, show]);

  const keep = async (item: CleanupSuggestion) => {
    if (keeping || !page) return;
    setKeeping(item.id);
    try {
      await reviewedWrite(
        keepAiCleanupRecord,
        { kind: item.kind, recordId: item.id, expectedVersion: item.contentVersion, suggestedAtMs: item.createdAtMs },
        [{ kind: item.kind, recordIds: [item.id], fields: ["cleanup"] }],
        t,
      );
    } catch (failure) {
      setKeeping(null);
      if (!isCancellation(failure)) toast({ kind: "error", text: t(cleanupKeepErrorKey(errorText(failure)) as MessageKey) });
      return;
    }
    // Shown gone at once; the page stays unless it became empty.
    const rest = page.records.filter((r) => !(r.kind === item.kind && r.id === item.id));
    const total = Math.max(0, page.total - 1);
    setPage({ records: rest, total });
    const next = cleanupPageAfterKeep(offsetRef.current, rest.length, total);
    offsetRef.current = next;
    window.dispatchEvent(new CustomEvent("tessmark:ai-workspace-changed"));
    toast({ kind: "success", text: t("ai_cleanup_kept") });
    try {
      await load(next);
    } catch {
      setError(t("ai_cleanup_kept_refresh_failed"));
    }
    setKeeping(null);
  };

  const locale = document.documentElement.lang || undefined;
  return (
    <Modal open={open} width={640} title={t("tag_ai_cleanup_name")} footer={null} onCancel={onClose} wrapClassName="ai-cleanup-review" destroyOnHidden>
      <p className="ai-cleanup-help">{t("ai_cleanup_review_help")}</p>
      {error && (
        <Alert type="error" showIcon title={error} className="ai-cleanup-error"
          action={<Button size="small" onClick={() => void show(offsetRef.current)}>{t("retry")}</Button>} />
      )}
      {!page && loading && <Spin />}
      {page && page.records.length === 0 && !loading && <Empty description={t("ai_cleanup_empty")} />}
      {page && page.records.length > 0 && (
        <div className="ai-cleanup-list">
          {page.records.map((item) => (
            <div key={`${item.kind}:${item.id}`} className="ai-cleanup-item" data-kind={item.kind} data-record-id={item.id}>
              <div className="ai-cleanup-item-head">
                <Tag>{t(item.kind === "ocr" ? "ai_permission_images" : "ai_permission_paste")}</Tag>
                <span className="ai-cleanup-time">{new Date(item.createdAtMs).toLocaleString(locale)}</span>
              </div>
              <div className="ai-cleanup-label">{suggestionLabel(t, item, locale)}</div>
              {!item.concealed && item.reason && <div className="ai-cleanup-reason">{item.reason}</div>}
              {item.contentChanged && <Alert className="ai-cleanup-changed" type="warning" showIcon title={t("ai_cleanup_content_changed")} />}
              <div className="ai-cleanup-actions">
                <Button size="small" className="ai-cleanup-keep" loading={keeping === item.id} disabled={!!keeping && keeping !== item.id}
                  onClick={() => void keep(item)}>
                  {t("ai_cleanup_keep")}
                </Button>
                {!item.concealed && (
                  <Button size="small" type="link" className="ai-cleanup-view" onClick={() => setViewing(item)}>{t("ai_cleanup_view")}</Button>
                )}
              </div>
            </div>
          ))}
        </div>
      )}
      {page && page.total > CLEANUP_PAGE_SIZE && (
        <Pagination size="small" className="ai-cleanup-pager" current={Math.floor(offset / CLEANUP_PAGE_SIZE) + 1} pageSize={CLEANUP_PAGE_SIZE}
          total={page.total} showSizeChanger={false} onChange={(n) => void show((n - 1) * CLEANUP_PAGE_SIZE)} />
      )}
      {viewing && (
        <RecordViewer t={t} recordKey={`${viewing.kind}:${viewing.id}:${viewing.createdAtMs}`} className="ai-cleanup-viewer"
          load={(at) => getAiCleanupRecord({ kind: viewing.kind, recordId: viewing.id, suggestedAtMs: viewing.createdAtMs, expectedVersion: viewing.contentVersion, offset: at })}
          errorKey={(e) => cleanupKeepErrorKey(e, "ai_cleanup_preview_failed") as MessageKey}
          loadImage={viewing.kind === "ocr" ? () => getAiCleanupImage({ kind: viewing.kind, recordId: viewing.id, suggestedAtMs: viewing.createdAtMs, expectedVersion: viewing.contentVersion }) : undefined}
          imageErrorKey={(e) => (hasErrorCode(e, ErrorCodes.AI_CLEANUP_IMAGE_LIMIT) ? "ai_cleanup_preview_image_limit" : cleanupKeepErrorKey(e, "ai_cleanup_preview_unavailable")) as MessageKey}
          onClose={() => setViewing(null)} />
      )}
    </Modal>
  );
}
