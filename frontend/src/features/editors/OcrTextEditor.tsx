// Revises the recognised text of an image record and saves it as a new version; the original
// result and the image stay. A conflict keeps the draft and offers to reload the current version.
import { Alert, Button, Input, Modal } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { replaceOpenedRecord } from "../../recognition";
import { canSaveOcrText, isConflict, isHandledReview, ocrBaseText, RequestIds, withinTextLimit } from "./editorRules";
import { useEditorRequests, type EditorRequest } from "./useEditorRequests";
import { getOcrTextEditSnapshot, saveOcrTextRevision, type OcrTextSnapshot } from "./api";
import { reviewedWrite } from "../../records";

interface OcrRequest extends EditorRequest {
  versionId?: string;
}

type Snapshot = OcrTextSnapshot;

const isRequest = (d: unknown): d is OcrRequest => !!d && typeof (d as OcrRequest).recordId === "string";

export function OcrTextEditor(props: { t: Translator }) {
  const { t } = props;
  const editor = useEditorRequests<OcrRequest>("ocr-text", "tessmark:ocr-text-edit-request", t, isRequest);
  const { request, setDirty, saving, setSaving, close, generation } = editor;
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [base, setBase] = useState("");
  const [baseVersionId, setBaseVersionId] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState<{ conflict: boolean; text: string } | null>(null);
  const requestIds = useRef(new RequestIds());

  const load = useCallback(
    async (recordId: string, versionId: string | null, keepDraft: boolean) => {
      const mine = ++generation.current;
      setSnapshot(null);
      try {
        const answer = await getOcrTextEditSnapshot({ recordId });
        if (mine !== generation.current) return;
        if (!answer?.record || typeof answer.record.rowVersion !== "number") throw new Error("ocr_text_missing");
        const chosen = ocrBaseText(answer.record, versionId);
        if ("error" in chosen) {
          setError({ conflict: chosen.error !== "ocr_text_too_large", text: t(chosen.error === "ocr_text_too_large" ? "ocr_text_too_large" : "ocr_text_conflict") });
          setSnapshot(answer);
          return;
        }
        setSnapshot(answer);
        setBase(chosen.text);
        setBaseVersionId(versionId);
        setError(null);
        if (!keepDraft) setText(chosen.text);
      } catch (e) {
        if (mine !== generation.current) return;
        const message = errorText(e);
        setError({ conflict: isConflict("ocr", message), text: isConflict("ocr", message) ? t("ocr_text_conflict") : t("ocr_text_failed") });
      }
    },
    [generation, t],
  );

  useEffect(() => {
    if (!request) return;
    setText("");
    setBase("");
    setError(null);
    requestIds.current.done();
    void load(request.recordId, request.versionId ?? null, false);
  }, [request, load]);

  useEffect(() => setDirty(!!snapshot && text !== base), [snapshot, text, base, setDirty]);

  const canSave = canSaveOcrText({ loaded: !!snapshot, text, base, conflict: !!error?.conflict, saving });

  const save = useCallback(async () => {
    if (!request || !snapshot || !canSave) return;
    const mine = generation.current;
    setSaving(true);
    setError(null);
    try {
      // A pending AI change of the text is shown for review before the edit replaces it.
      const saved = await reviewedWrite(
        saveOcrTextRevision,
        {
          recordId: request.recordId,
          expectedRowVersion: snapshot.record.rowVersion,
          storageRevision: snapshot.storageRevision,
          baseVersionId,
          requestId: requestIds.current.for(`${request.recordId}\u0000${baseVersionId ?? ""}\u0000${text}`),
          text,
        },
        [{ kind: "ocr", recordIds: [request.recordId], fields: ["text"] }],
        t,
      );
      if (mine !== generation.current) return;
      requestIds.current.done();
      if (saved && typeof saved === "object" && typeof saved.id === "string") {
        replaceOpenedRecord(saved);
        window.dispatchEvent(new CustomEvent("tessmark:history-data-changed", { detail: { upserted: [saved], removedIds: [] } }));
      }
      close();
      window.dispatchEvent(new CustomEvent("tessmark:ocr-text-revised", { detail: saved }));
      toast({ kind: "success", text: t("ocr_text_saved") });
    } catch (e) {
      if (mine !== generation.current) return;
      const message = errorText(e);
      setSaving(false);
      if (isHandledReview(message)) return;
      const conflict = isConflict("ocr", message);
      // The draft stays either way.
      setError({ conflict, text: conflict ? t("ocr_text_conflict") : t("ocr_text_failed") });
    }
  }, [request, snapshot, canSave, generation, setSaving, baseVersionId, text, close, t]);

  const tooLarge = !withinTextLimit(text);
  return (
    <Modal
      open={!!request}
      width={760}
      title={t("ocr_text_edit")}
      className="record-editor ocr-text-editor"
      onCancel={() => editor.requestClose("ocr_text_discard_title", "ocr_text_discard_body")}
      maskClosable={!saving}
      keyboard={!saving}
      closable={!saving}
      destroyOnHidden
      footer={[
        <Button key="cancel" disabled={saving} onClick={() => editor.requestClose("ocr_text_discard_title", "ocr_text_discard_body")}>{t("cancel")}</Button>,
        <Button key="save" type="primary" loading={saving} disabled={!canSave} onClick={() => void save()}>{t("ocr_text_save_version")}</Button>,
      ]}
    >
      <p className="record-editor-hint">{t("ocr_text_hint")}</p>
      {error && (
        <Alert
          type={error.conflict ? "warning" : "error"}
          showIcon
          title={error.text}
          action={error.conflict && request ? <Button size="small" onClick={() => void load(request.recordId, null, true)}>{t("ocr_text_reload")}</Button> : undefined}
        />
      )}
      {tooLarge && <Alert type="error" showIcon title={t("ocr_text_too_large")} />}
      <Input.TextArea
        aria-label={t("ocr_text_edit")}
        autoSize={{ minRows: 10, maxRows: 20 }}
        value={text}
        disabled={!snapshot || saving}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
            e.preventDefault();
            void save();
          }
        }}
      />
    </Modal>
  );
}
