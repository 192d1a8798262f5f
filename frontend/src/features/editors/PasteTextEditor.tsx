// Edits a pasted text and manages its saved versions: edit mode saves the text; versions mode lists
// the versions, switches to one or deletes one. Every answer is the new snapshot, passed on to the
// lists. Content under a pending privacy review stays hidden until the user asks to see it.
import { Alert, Button, Input, List, Modal, Segmented, Tag } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { formatRecordTime } from "../../records";
import { isConflict, isHandledReview, RequestIds, withinTextLimit } from "./editorRules";
import { useEditorLoad } from "./useEditorLoad";
import { useEditorRequests, type EditorRequest } from "./useEditorRequests";
import { getPasteTextSnapshot, mutatePasteText, type PasteSnapshot, type PasteTextAction } from "./api";
import { ErrorCodes, hasErrorCode } from "../../ipc";

interface PasteRequest extends EditorRequest {
  mode: "edit" | "versions";
}

type Action = PasteTextAction;

const isRequest = (d: unknown): d is PasteRequest =>
  !!d && typeof (d as PasteRequest).recordId === "string" && ((d as PasteRequest).mode === "edit" || (d as PasteRequest).mode === "versions");

function checkSnapshot(s: PasteSnapshot | null): PasteSnapshot {
  if (!s || !s.record || typeof s.token !== "string" || typeof s.text !== "string" || !Array.isArray(s.versions)) throw new Error("paste_edit_missing");
  return s;
}

export function PasteTextEditor(props: { t: Translator }) {
  const { t } = props;
  const editor = useEditorRequests<PasteRequest>("paste-text", "tessmark:paste-text-edit-request", t, isRequest);
  const { request, setDirty, saving, setSaving, close, generation } = editor;
  const [mode, setMode] = useState<"edit" | "versions">("edit");
  const [text, setText] = useState("");
  const [revealed, setRevealed] = useState(false);
  const requestIds = useRef(new RequestIds());
  const {
    data: snapshot,
    setData: setSnapshot,
    error,
    setError,
    load,
  } = useEditorLoad<string, PasteSnapshot>({
    generation,
    family: "paste",
    read: async (recordId) => checkSnapshot(await getPasteTextSnapshot({ recordId })),
    onLoaded: (s, keepDraft) => !keepDraft && setText(s.text),
    texts: { conflict: "paste_edit_conflict", failed: "paste_edit_failed" },
    t,
  });

  useEffect(() => {
    if (!request) return;
    setMode(request.mode);
    setSnapshot(null);
    setText("");
    setError(null);
    setRevealed(false);
    requestIds.current.done();
    void load(request.recordId, false);
  }, [request, load]);

  useEffect(() => setDirty(!!snapshot && text !== snapshot.text), [snapshot, text, setDirty]);

  const mutate = useCallback(
    async (action: Action): Promise<boolean> => {
      if (!request || !snapshot || saving) return false;
      const mine = generation.current;
      setSaving(true);
      setError(null);
      const key = action.kind === "save" ? `save\u0000${snapshot.token}\u0000${action.text}` : `${action.kind}\u0000${snapshot.token}\u0000${action.version_id}`;
      try {
        const next = checkSnapshot(
          await mutatePasteText({
            mutation: { recordId: request.recordId, token: snapshot.token, storageRevision: snapshot.storageRevision, requestId: requestIds.current.for(key), action },
          }),
        );
        if (mine !== generation.current) return false;
        requestIds.current.done();
        setSnapshot(next);
        setText(next.text);
        setSaving(false);
        window.dispatchEvent(new CustomEvent("tessmark:paste-text-changed", { detail: next }));
        window.dispatchEvent(new CustomEvent("tessmark:history-availability-changed", { detail: { kind: "paste", id: request.recordId } }));
        return true;
      } catch (e) {
        if (mine !== generation.current) return false;
        setSaving(false);
        const message = errorText(e);
        if (isHandledReview(message)) return false;
        const conflict = isConflict("paste", message);
        setError({ conflict, text: t(conflict ? "paste_edit_conflict" : hasErrorCode(message, ErrorCodes.paste_edit_too_large) ? "paste_edit_too_large" : "paste_edit_failed") });
        return false;
      }
    },
    [request, snapshot, saving, generation, setSaving, t],
  );

  const save = async () => {
    if (!snapshot || text === snapshot.text || !withinTextLimit(text)) return;
    if (await mutate({ kind: "save", text })) {
      toast({ kind: "success", text: t("paste_edit_saved") });
      close();
    }
  };

  const select = (versionId: string) => {
    if (!snapshot) return;
    const run = () => void mutate({ kind: "select", version_id: versionId });
    // Current text without a version of its own cannot be switched back to.
    if (snapshot.record.selectedVersionId === null) {
      Modal.confirm({ title: t("paste_version_switch"), content: t("paste_version_switch_unsaved"), onOk: run });
    } else run();
  };

  const remove = (version: { id: string; ordinal: number }) => {
    Modal.confirm({
      title: t("paste_version_delete_confirm", version.ordinal),
      okButtonProps: { danger: true },
      onOk: () => void mutate({ kind: "delete", version_id: version.id }),
    });
  };

  const hidden = !!snapshot?.record.privacyReviewPending && (snapshot.record.tagIds ?? []).includes("system:private") && !revealed;
  const tooLarge = !withinTextLimit(text);
  const onClose = () => editor.requestClose("ocr_text_discard_title", "ocr_text_discard_body");
  return (
    <Modal
      open={!!request}
      width={820}
      title={t(mode === "edit" ? "paste_menu_edit" : "paste_menu_versions")}
      className="record-editor paste-text-editor"
      onCancel={onClose}
      maskClosable={!saving}
      keyboard={!saving}
      closable={!saving}
      destroyOnHidden
      footer={
        mode === "edit"
          ? [
              <Button key="cancel" disabled={saving} onClick={onClose}>{t("cancel")}</Button>,
              <Button key="save" type="primary" loading={saving} disabled={!snapshot || hidden || text === snapshot.text || tooLarge || !!error?.conflict} onClick={() => void save()}>
                {t("paste_edit_save_version")}
              </Button>,
            ]
          : [<Button key="back" onClick={() => setMode("edit")}>{t("paste_versions_back")}</Button>]
      }
    >
      <Segmented
        size="small"
        value={mode}
        onChange={(v) => setMode(v as "edit" | "versions")}
        options={[
          { value: "edit", label: t("paste_menu_edit") },
          { value: "versions", label: t("paste_menu_versions") },
        ]}
      />
      {snapshot?.record.privacyReviewPending && !revealed && (
        <Alert type="info" showIcon title={t("paste_privacy_pending")} action={<Button size="small" onClick={() => setRevealed(true)}>{t("paste_privacy_view_pending")}</Button>} />
      )}
      {error && (
        <Alert
          type={error.conflict ? "warning" : "error"}
          showIcon
          title={error.text}
          action={error.conflict && request ? <Button size="small" onClick={() => void load(request.recordId, true)}>{t("paste_edit_reload")}</Button> : undefined}
        />
      )}
      {mode === "edit" ? (
        <>
          {tooLarge && <Alert type="error" showIcon title={t("paste_edit_too_large")} />}
          <Input.TextArea
            aria-label={t("paste_menu_edit")}
            autoSize={{ minRows: 10, maxRows: 20 }}
            value={hidden ? "" : text}
            disabled={!snapshot || saving || hidden}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
                e.preventDefault();
                void save();
              }
            }}
          />
        </>
      ) : (
        <div className="paste-versions">
          <h4>{t("paste_versions_count", snapshot?.versions.length ?? 0)}</h4>
          <List
            size="small"
            dataSource={snapshot?.versions ?? []}
            locale={{ emptyText: t("paste_versions_empty") }}
            renderItem={(v) => {
              const current = snapshot?.record.selectedVersionId === v.id;
              return (
                <List.Item
                  actions={[
                    <Button key="use" size="small" disabled={current || saving || hidden} onClick={() => select(v.id)}>{t("paste_version_switch")}</Button>,
                    <Button key="delete" size="small" danger disabled={current || saving} onClick={() => remove(v)}>{t("delete")}</Button>,
                  ]}
                >
                  v{v.ordinal} {current && <Tag color="green">{t("version_current")}</Tag>} {typeof v.savedAt === "number" && formatRecordTime(v.savedAt, t, false)}
                </List.Item>
              );
            }}
          />
          <h4>{t("paste_version_current_content")}</h4>
          <pre className="record-pane-text-body">{hidden ? t("history_private_hidden") : snapshot?.text}</pre>
        </div>
      )}
    </Modal>
  );
}
