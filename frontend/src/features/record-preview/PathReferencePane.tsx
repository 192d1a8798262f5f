// The detail pane of a file reference: its file information, a preview of its content (text up to
// its first 256 KB, or the picture), copy and reveal actions, and the relocation of a missing file.
// Every step carries a sequence number and the reference's identity; late answers are ignored.
import { ReceivedMarker } from "../lan-sync";
import { DownOutlined, RightOutlined } from "@ant-design/icons";
import { Alert, Button, Modal, Space } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { resolveDroppedPaths, checkPathExists, openFolder } from "../../desktop/api";
import { copyFiles, copyImage, copyText, isImagePath } from "../../record-lists/copy";
import { useImageUrl } from "../../record-lists/imageLoader";
import { ZoomableImage } from "./ZoomableImage";
import {
  checkPathPreview,
  checkRelocationPreview,
  referenceLocations,
  relocationErrorKey,
  type PathPreview,
  type PathRefLike,
  type RelocationPreview,
} from "../../record-lists/pathReference";
import { preparePathReferenceRelocation, readPathReferencePreview, relocatePathReference } from "./api";
import { formatFileSize, formatRecordTime, parentFolder } from "../../records";

const FACTS_EXPANDED_KEY = "tessmark.path-reference-metadata-expanded";

function storedFactsExpanded(): boolean | null {
  try {
    const value = window.localStorage.getItem(FACTS_EXPANDED_KEY);
    return value === "true" ? true : value === "false" ? false : null;
  } catch {
    return null;
  }
}

/** Whether the file information is unfolded: one choice for every pane, kept in step across windows. */
function useFactsExpanded(byDefault: boolean): [boolean, (next: boolean) => void] {
  const [stored, setStored] = useState<boolean | null>(storedFactsExpanded);
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === FACTS_EXPANDED_KEY || event.key === null) setStored(storedFactsExpanded());
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  const change = useCallback((next: boolean) => {
    setStored(next);
    try {
      window.localStorage.setItem(FACTS_EXPANDED_KEY, next ? "true" : "false");
    } catch {
      // The choice lasts for this window only.
    }
  }, []);
  return [stored ?? byDefault, change];
}

export interface PathItemLike extends PathRefLike {
  size?: number;
  created_at?: number;
}

type Relocation =
  | { step: "closed" }
  | { step: "choose"; path: string; error?: string }
  | { step: "checking"; path: string }
  | { step: "review"; preview: RelocationPreview; error?: string; saving?: boolean };

export function PathReferencePane(props: { t: Translator; item: PathItemLike; concealed?: boolean; factsExpandedByDefault?: boolean }) {
  const { t, item } = props;
  const [factsExpanded, setFactsExpanded] = useFactsExpanded(props.factsExpandedByDefault ?? true);
  const [preview, setPreview] = useState<PathPreview | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [retry, setRetry] = useState(0);
  const [relocation, setRelocation] = useState<Relocation>({ step: "closed" });
  const seq = useRef(0);
  const identity = `${item.id}\u0000${item.original_path ?? ""}`;
  const identityRef = useRef(identity);
  identityRef.current = identity;
  const { file, backup } = referenceLocations(item);

  useEffect(() => {
    if (props.concealed) return;
    const mine = ++seq.current;
    const who = identity;
    setLoading(true);
    readPathReferencePreview({ id: item.id }).then(
      (answer) => {
        if (mine !== seq.current || who !== identityRef.current) return;
        try {
          setPreview(checkPathPreview(answer));
          setLoadError(null);
        } catch (e) {
          setLoadError(errorText(e));
        }
        setLoading(false);
      },
      (e) => {
        if (mine !== seq.current || who !== identityRef.current) return;
        // The older preview stays; the failure is shown beside it.
        setLoadError(errorText(e));
        setLoading(false);
      },
    );
    setRelocation({ step: "closed" });
  }, [identity, item.id, retry, props.concealed]);

  const missing = preview?.kind === "missing";
  const image = useImageUrl(preview?.kind === "image" && preview.path ? { path: preview.path } : null, false, retry);

  const reveal = useCallback(async () => {
    try {
      const exists = await checkPathExists({ path: file });
      if (exists !== true) {
        toast({ kind: "warning", text: t("path_ref_preview_missing_file") });
        window.dispatchEvent(new CustomEvent("tessmark:path-availability-changed", { detail: { id: item.id, path: file, exists: false } }));
        return;
      }
      await openFolder({ path: parentFolder(file) });
    } catch (e) {
      toast({ kind: "error", text: `${t("text_reveal_failed")} ${errorText(e)}` });
    }
  }, [file, item.id, t]);

  const check = useCallback(
    async (path: string) => {
      const trimmed = path.trim();
      if (!trimmed) return;
      const mine = ++seq.current;
      const who = identityRef.current;
      setRelocation({ step: "checking", path: trimmed });
      try {
        const answer = checkRelocationPreview(await preparePathReferenceRelocation({ id: item.id, path: trimmed }));
        if (mine !== seq.current || who !== identityRef.current) return;
        setRelocation({ step: "review", preview: answer });
      } catch (e) {
        if (mine !== seq.current || who !== identityRef.current) return;
        setRelocation({ step: "choose", path: trimmed, error: t(relocationErrorKey(errorText(e))) });
      }
    },
    [item.id, t],
  );

  // The page never sees the chosen file's path: the back end answers it for the file just
  // picked in the window's chooser, matched by name and size.
  const chooser = useRef<HTMLInputElement | null>(null);
  const chosen = useCallback(
    async (file: File) => {
      const mine = ++seq.current;
      const who = identityRef.current;
      let path: string;
      try {
        [path] = await resolveDroppedPaths([{ name: file.name, size: file.size }], "");
      } catch (e) {
        if (mine !== seq.current || who !== identityRef.current) return;
        setRelocation({ step: "choose", path: "", error: t(relocationErrorKey(errorText(e))) });
        return;
      }
      if (mine !== seq.current || who !== identityRef.current) return;
      await check(path);
    },
    [check, t],
  );

  const confirm = useCallback(async () => {
    if (relocation.step !== "review") return;
    const mine = ++seq.current;
    const who = identityRef.current;
    const current = relocation.preview;
    setRelocation({ step: "review", preview: current, saving: true });
    try {
      const relocated = await relocatePathReference({ token: current.token });
      if (mine !== seq.current || who !== identityRef.current) return;
      toast({ kind: "success", text: t("path_ref_relocate_done") });
      setRelocation({ step: "closed" });
      const detail = { ...(relocated ?? {}), id: item.id, previousOriginalPath: item.original_path, exists: true };
      window.dispatchEvent(new CustomEvent("tessmark:path-availability-changed", { detail: { id: item.id, exists: true } }));
      window.dispatchEvent(new CustomEvent("tessmark:path-reference-relocated", { detail }));
      setRetry((n) => n + 1);
    } catch (e) {
      if (mine !== seq.current || who !== identityRef.current) return;
      // The dialog stays open for a new check.
      setRelocation({ step: "review", preview: current, error: t(relocationErrorKey(errorText(e))) });
    }
  }, [relocation, item.id, item.original_path, t]);

  if (props.concealed) return <div className="record-pane"><div className="record-private">{t("history_private_hidden")}</div></div>;
  const size = preview?.size ?? item.size;
  return (
    <div className="record-pane path-reference-pane" data-record-id={item.id}>
      <h4 className="record-pane-title">
        {item.filename ?? file}
        <ReceivedMarker t={t} kind="path" id={item.id} />
      </h4>
      <Button
        size="small"
        type="text"
        className="path-reference-facts-toggle"
        aria-expanded={factsExpanded}
        icon={factsExpanded ? <DownOutlined /> : <RightOutlined />}
        onClick={() => setFactsExpanded(!factsExpanded)}
      >
        {t("path_ref_file_info")}
      </Button>
      <dl className="path-reference-facts" hidden={!factsExpanded}>
        <dt>{t("path_ref_recorded_at")}</dt><dd>{formatRecordTime(item.created_at, t)}</dd>
        <dt>{t("path_ref_file_path")}</dt><dd className="path-text">{file}</dd>
        {file !== item.original_path && (<><dt>{t("path_ref_original_path")}</dt><dd className="path-text">{item.original_path}</dd></>)}
        <dt>{t("path_ref_preview_backup")}</dt><dd className="path-text">{backup ?? (item.backup_path ? item.backup_path : t("path_ref_no_backup"))}</dd>
        {typeof size === "number" && (<><dt>{t("path_ref_size")}</dt><dd>{formatFileSize(size)}</dd></>)}
      </dl>
      <div className="record-pane-actions">
        <Button size="small" disabled={missing} onClick={() => void copyFiles([file])}>{t("copy_file")}</Button>
        <Button size="small" onClick={() => void copyText(file, "msg_copied_file_path")}>{t("text_copy_path")}</Button>
        {(backup || item.backup_path) && (
          <Button size="small" onClick={() => void copyText((backup ?? item.backup_path)!, "msg_copied_backup_path")}>{t("path_ref_copy_backup")}</Button>
        )}
        <Button size="small" disabled={missing} onClick={() => void reveal()}>{t("path_ref_reveal")}</Button>
        {isImagePath(file) && (
          <Button size="small" disabled={missing} onClick={() => void copyImage(preview?.path ?? file)}>{t("copy_image_to_clipboard")}</Button>
        )}
        {missing && preview?.canRelocate && (
          <Button size="small" type="primary" onClick={() => chooser.current?.click()}>{t("path_ref_relocate_choose")}</Button>
        )}
        <input
          ref={chooser}
          type="file"
          hidden
          className="relocation-chooser"
          onChange={(event) => {
            const file = event.target.files?.[0];
            event.target.value = "";
            if (file) void chosen(file);
          }}
        />
      </div>
      <div className="path-reference-preview">
        {loading && !preview && <div className="record-pane-loading" role="status">{t("path_ref_preview_loading")}</div>}
        {loadError && (
          <div className="record-pane-failed" role="alert">
            {t("path_ref_preview_failed")} <span className="history-error-text">{loadError}</span>
            <Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button>
          </div>
        )}
        {preview?.kind === "missing" && <Alert type="warning" showIcon title={t("path_ref_source_missing")} />}
        {preview?.kind === "text" && (
          <>
            {preview.truncated && <div className="path-reference-truncated">{t("path_ref_preview_truncated", formatFileSize(preview.size ?? 0))}</div>}
            <pre className="record-pane-text-body path-reference-text">{preview.text}</pre>
            <Button
              size="small"
              onClick={() => {
                if (preview.truncated) toast({ kind: "warning", text: t("path_ref_preview_copy_partial") });
                void copyText(preview.text ?? "", "msg_copied_preview_text");
              }}
            >
              {t("path_ref_copy_preview")}
            </Button>
          </>
        )}
        {preview?.kind === "image" && image.state === "ready" && <ZoomableImage url={image.url} alt={item.filename ?? ""} t={t} />}
        {preview?.kind === "image" && image.state === "failed" && <div className="record-pane-failed">{t("image_read_failed")}</div>}
        {preview?.kind === "file" && <div className="record-pane-text-empty">{t("path_ref_preview_file_only")}</div>}
      </div>
      <Modal
        open={relocation.step !== "closed"}
        width={520}
        title={t("path_ref_relocate_title")}
        onCancel={() => setRelocation({ step: "closed" })}
        maskClosable={false}
        footer={null}
        destroyOnHidden
      >
        {(relocation.step === "choose" || relocation.step === "checking") && (
          <div className="relocation-choose">
            <div>{t("path_ref_original_path")}: <span className="path-text">{item.original_path}</span></div>
            {relocation.path && <div>{t("path_ref_relocate_selected")}: <span className="path-text">{relocation.path}</span></div>}
            {relocation.step === "choose" && (
              <Button type="primary" onClick={() => chooser.current?.click()}>{t("path_ref_relocate_choose")}</Button>
            )}
            {relocation.step === "checking" && <div role="status">{t("path_ref_relocate_checking")}</div>}
            {relocation.step === "choose" && relocation.error && (
              <Alert type="error" showIcon title={relocation.error} action={relocation.path ? <Button size="small" onClick={() => void check(relocation.path)}>{t("path_ref_relocate_recheck")}</Button> : undefined} />
            )}
          </div>
        )}
        {relocation.step === "review" && (
          <div className="relocation-review">
            <div>{t("path_ref_original_path")}: <span className="path-text">{relocation.preview.originalPath || item.original_path}</span></div>
            <div>{t("path_ref_relocate_target")}: <span className="path-text">{relocation.preview.replacementPath}</span></div>
            <div>{t("path_ref_size")}: {formatFileSize(relocation.preview.size)}</div>
            {relocation.preview.identity === "matched" ? (
              <Alert type="info" showIcon title={t("path_ref_relocate_matched")} />
            ) : (
              <Alert type="warning" showIcon title={t(relocation.preview.identity === "different" ? "path_ref_relocate_different" : "path_ref_relocate_unverified")} />
            )}
            <p className="relocation-effect">{t("path_ref_relocate_effect")}</p>
            {relocation.error && <Alert type="error" showIcon title={relocation.error} />}
            <Space>
              <Button onClick={() => chooser.current?.click()}>{t("path_ref_relocate_choose_again")}</Button>
              {relocation.error ? (
                <Button onClick={() => void check(relocation.preview.replacementPath)}>{t("path_ref_relocate_recheck")}</Button>
              ) : (
                <Button type="primary" loading={relocation.saving} onClick={() => void confirm()}>{t("path_ref_relocate_confirm")}</Button>
              )}
            </Space>
          </div>
        )}
      </Modal>
    </div>
  );
}
