// The one delete confirmation of a list: anchored at the delete button or the bulk toolbar, it
// counts records, favorites and saved versions, offers to keep favorites when both occur, says
// whether files go too, and keeps a failure inline. It follows its anchor and closes with it.
import { Button, Checkbox } from "antd";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { deletePlan, type DeleteCandidate } from "./listRules";
import "./record-lists.css";

export interface DeleteRequest {
  candidates: DeleteCandidate[];
  /** true / false: files go or stay; "mixed": each kind's own setting (bulk of several kinds). */
  files: boolean | "mixed";
  /** The deletion offers its undo afterwards, so the text must not say it is final. */
  undoable?: boolean;
  anchor: () => HTMLElement | null;
  run: (keys: string[]) => Promise<void>;
}

export function DeleteConfirm(props: { t: Translator; request: DeleteRequest; onClose: (deleted: boolean) => void }) {
  const { t, request } = props;
  const [keepFavorites, setKeepFavorites] = useState(true);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const plan = deletePlan(request.candidates, keepFavorites);
  const count = plan.deleteKeys.length;

  useLayoutEffect(() => {
    let frame = 0;
    const follow = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const anchor = request.anchor();
        if (!anchor || !anchor.isConnected) {
          if (!running) props.onClose(false);
          return;
        }
        const box = anchor.getBoundingClientRect();
        const width = 340;
        setPlace({ top: Math.min(box.bottom + 6, window.innerHeight - 220), left: Math.max(8, Math.min(box.right - width, window.innerWidth - width - 8)) });
      });
    };
    follow();
    window.addEventListener("scroll", follow, true);
    window.addEventListener("resize", follow);
    const observer = new MutationObserver(follow);
    observer.observe(document.body, { childList: true, subtree: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("scroll", follow, true);
      window.removeEventListener("resize", follow);
      observer.disconnect();
    };
  }, [request, running, props]);

  useEffect(() => {
    cancelRef.current?.focus();
  }, [place === null]);

  const confirm = async () => {
    if (running || count === 0) return;
    setRunning(true);
    setFailure(null);
    try {
      await request.run(plan.deleteKeys);
      props.onClose(true);
    } catch (error) {
      setFailure(errorText(error));
      setRunning(false);
    }
  };

  const fileText = request.files === "mixed" ? t("history_delete_mixed_files_summary") : request.files ? t("history_delete_files_confirm") : request.undoable ? t("history_delete_undo_hint") : t("history_delete_confirm_hint");
  return (
    <div
      className="content-delete-confirm"
      role="dialog"
      aria-modal="false"
      aria-label={count === 0 ? t("history_delete_none") : t("history_delete_records_confirm", count)}
      style={place ? { top: place.top, left: place.left } : { visibility: "hidden" }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          props.onClose(false);
        }
      }}
    >
      <div className="content-delete-title">{count === 0 ? t("history_delete_none") : t("history_delete_records_confirm", count)}</div>
      <div className="content-delete-body">
        <p>{fileText}</p>
        {plan.versions > 0 && <p className="content-delete-versions">{t("history_delete_paste_versions", plan.versions)}</p>}
        {plan.showKeepFavorites && (
          <Checkbox className="content-delete-keep" checked={keepFavorites} disabled={failure !== null || running} onChange={(e) => setKeepFavorites(e.target.checked)}>
            {t("history_delete_keep_favorites", plan.favorites)}
          </Checkbox>
        )}
        {plan.showKeepFavorites && !keepFavorites && <p className="content-delete-favorites-warning">{t("history_delete_contains_favorites", plan.favorites)}</p>}
        {count === 0 && request.candidates.length > 0 && <p>{t("history_delete_all_favorites_kept")}</p>}
        {failure !== null && (
          <p className="content-delete-error" role="alert">
            {failure}
          </p>
        )}
      </div>
      <div className="content-delete-buttons">
        <Button size="small" ref={cancelRef} onClick={() => props.onClose(false)} disabled={running}>
          {t("cancel")}
        </Button>
        <Button size="small" danger type="primary" className="content-delete-ok" loading={running} disabled={count === 0} onClick={() => void confirm()}>
          {t("history_delete_files_confirm_action")}
        </Button>
      </div>
    </div>
  );
}
