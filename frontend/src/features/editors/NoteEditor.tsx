// Adds, edits, shows or removes the note of any record. Saving trims the content; an empty note
// removes it after a confirmation. Records under privacy concealment show a notice instead.
import { Alert, Button, Input, Modal } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { formatRecordTime, isContentKind, syncChangeNamesRecord } from "../../records";
import { isConflict, isHandledReview, noteLength, NOTE_LIMIT_CHARS } from "./editorRules";
import { useEditorLoad } from "./useEditorLoad";
import { useEditorRequests, type EditorRequest } from "./useEditorRequests";
import { getRecordNote, saveRecordNote, type Note } from "./api";
import { NOTE_SAVED, noteTipAction } from "../../workspace-preferences/onboardingPreferences";
import type { RecordKind } from "../../records";

interface NoteRequest extends EditorRequest {
  kind: RecordKind;
  mode: "view" | "edit";
}

const isRequest = (d: unknown): d is NoteRequest =>
  !!d && typeof (d as NoteRequest).recordId === "string" && isContentKind((d as NoteRequest).kind) && ((d as NoteRequest).mode === "view" || (d as NoteRequest).mode === "edit");

function keptVersions(value: unknown): Note["keptVersions"] {
  if (!Array.isArray(value)) return [];
  return value.filter((v) => v && typeof v.content === "string" && typeof v.keptAtMs === "number").map((v) => ({ content: v.content, keptAtMs: v.keptAtMs }));
}

function checkNote(n: Partial<Note> | null): Note {
  if (!n || typeof n.content !== "string" || typeof n.rowVersion !== "number" || typeof n.storageRevision !== "number") throw new Error("note_missing");
  return { content: n.content, rowVersion: n.rowVersion, storageRevision: n.storageRevision, updatedAtMs: typeof n.updatedAtMs === "number" ? n.updatedAtMs : null, tagIds: Array.isArray(n.tagIds) ? n.tagIds : [], privacyReviewPending: n.privacyReviewPending === true, keptVersions: keptVersions(n.keptVersions) };
}

export function NoteEditor(props: { t: Translator }) {
  const { t } = props;
  const editor = useEditorRequests<NoteRequest>("note", "tessmark:record-note-request", t, isRequest);
  const { request, setDirty, saving, setSaving, close, generation } = editor;
  const [mode, setMode] = useState<"view" | "edit">("edit");
  const [text, setText] = useState("");
  const textRef = useRef(text);
  textRef.current = text;
  const {
    data: note,
    setData: setNote,
    error,
    setError,
    load,
  } = useEditorLoad<NoteRequest, Note>({
    generation,
    family: "note",
    read: async (r) => checkNote(await getRecordNote({ kind: r.kind, recordId: r.recordId })),
    onLoaded: (n, keepDraft) => !keepDraft && setText(n.content),
    texts: { conflict: "record_note_conflict", failed: "record_note_load_failed" },
    t,
  });

  useEffect(() => {
    if (!request) return;
    setNote(null);
    setText("");
    setError(null);
    setMode(request.mode);
    void load(request, false);
  }, [request, load]);

  useEffect(() => setDirty(!!note && mode === "edit" && text !== note.content), [note, mode, text, setDirty]);

  // Another device's change applied to the open record: shown at once, or, over an unsaved
  // draft, said as a conflict whose reload keeps the draft.
  const draftRef = useRef(false);
  draftRef.current = !!note && mode === "edit" && text !== note.content;
  useEffect(() => {
    if (!request) return;
    const onSynced = (event: Event) => {
      if (!syncChangeNamesRecord((event as CustomEvent).detail, request.kind, request.recordId)) return;
      if (draftRef.current) setError({ conflict: true, text: t("record_note_conflict") });
      else void load(request, false);
    };
    window.addEventListener("tessmark:lan-sync-history-changed", onSynced);
    return () => window.removeEventListener("tessmark:lan-sync-history-changed", onSynced);
  }, [request, load, setError, t]);

  const concealed = !!note && (note.privacyReviewPending || note.tagIds.includes("system:private"));
  const tooLong = noteLength(text) > NOTE_LIMIT_CHARS;

  const write = useCallback(
    async (content: string) => {
      if (!request || !note) return;
      const mine = generation.current;
      setSaving(true);
      setError(null);
      try {
        await saveRecordNote({ kind: request.kind, recordId: request.recordId, expectedRowVersion: note.rowVersion, storageRevision: note.storageRevision, content });
        if (mine !== generation.current) return;
        window.dispatchEvent(new CustomEvent("tessmark:record-note-changed", { detail: { kind: request.kind, recordId: request.recordId, content } }));
        toast({ kind: "success", text: t(content ? "record_note_saved" : "record_note_removed") });
        if (content) noteTipAction(NOTE_SAVED);
        close();
      } catch (e) {
        if (mine !== generation.current) return;
        setSaving(false);
        const message = errorText(e);
        if (isHandledReview(message)) return;
        const conflict = isConflict("note", message);
        setError({ conflict, text: t(conflict ? "record_note_conflict" : "record_note_save_failed") });
      }
    },
    [request, note, generation, setSaving, close, t],
  );

  const save = () => {
    if (!note || tooLong || saving) return;
    const content = textRef.current.trim();
    if (content === "" && note.content !== "") {
      Modal.confirm({ title: t("record_note_remove_title"), okButtonProps: { danger: true }, onOk: () => void write("") });
      return;
    }
    if (content === note.content) return close();
    void write(content);
  };

  const title = mode === "view" ? "record_note_view" : note && note.content ? "record_note_edit" : "record_note_add";
  const onClose = () => editor.requestClose("record_note_discard_title");
  return (
    <Modal
      open={!!request}
      title={t(title)}
      className="record-editor note-editor"
      onCancel={onClose}
      maskClosable={!saving}
      keyboard={!saving}
      closable={!saving}
      destroyOnHidden
      footer={
        mode === "view"
          ? [
              <Button key="close" onClick={onClose}>{t("close")}</Button>,
              <Button key="edit" type="primary" disabled={!note || concealed} onClick={() => setMode("edit")}>{t("record_note_edit")}</Button>,
            ]
          : [
              <Button key="cancel" disabled={saving} onClick={onClose}>{t("cancel")}</Button>,
              <Button key="save" type="primary" loading={saving} disabled={!note || concealed || tooLong || !!error?.conflict} onClick={save}>{t("save")}</Button>,
            ]
      }
    >
      <p className="record-editor-hint">{t("record_note_local")}</p>
      <p className="record-editor-hint">{t("record_note_save_hint")}</p>
      {error && (
        <Alert
          type={error.conflict ? "warning" : "error"}
          showIcon
          title={error.text}
          action={error.conflict && request ? <Button size="small" onClick={() => void load(request, true)}>{t("record_note_reload")}</Button> : undefined}
        />
      )}
      {!note && !error && <div role="status">{t("record_note_loading")}</div>}
      {note && concealed ? (
        <Alert type="info" showIcon title={t("record_note_concealed")} />
      ) : note && mode === "view" ? (
        <div className="note-view">
          <pre className="record-pane-text-body">{note.content || t("record_note_empty")}</pre>
          {note.updatedAtMs !== null && <div className="record-pane-header">{t("record_note_updated", formatRecordTime(note.updatedAtMs, t, false))}</div>}
        </div>
      ) : note ? (
        <>
          <Input.TextArea
            aria-label={t("record_note_content")}
            placeholder={t("record_note_placeholder")}
            rows={7}
            value={text}
            disabled={saving}
            onChange={(e) => setText(e.target.value)}
          />
          {tooLong && <Alert type="error" showIcon title={t("record_note_too_long")} />}
          {note.keptVersions.length > 0 && (
            <section className="note-kept-versions" aria-label={t("record_note_kept_title")}>
              <div className="record-pane-header">{t("record_note_kept_title")}</div>
              {note.keptVersions.map((v) => (
                <div key={`${v.keptAtMs}:${v.content}`} className="note-kept-version">
                  <pre className="record-pane-text-body">{v.content}</pre>
                  <span className="record-editor-hint">{t("record_note_kept_at", formatRecordTime(v.keptAtMs, t, false))}</span>{" "}
                  <Button size="small" disabled={saving} onClick={() => setText(v.content)}>{t("record_note_kept_use")}</Button>
                </div>
              ))}
            </section>
          )}
        </>
      ) : null}
    </Modal>
  );
}
