// The text of a record's note under its tags, so a note is read where the record is listed and
// not only behind its "Note" chip. Read when shown, again when any note is saved here, and when
// the LAN sync applied a change to the record.
import { useEffect, useState } from "react";
import type { Translator } from "../i18n/catalogue";
import { getRecordNoteText } from "./api";
import { syncChangeNamesRecord, type RecordKind } from "../records";

const NOTE_TAG = "system:note";

export function RecordNoteLine(props: { t: Translator; kind: RecordKind; recordId: string; tagIds: readonly string[]; concealed?: boolean }) {
  const { t, kind, recordId } = props;
  const hasNote = props.tagIds.includes(NOTE_TAG) && !props.concealed;
  const [text, setText] = useState("");
  useEffect(() => {
    if (!hasNote) return setText("");
    let current = true;
    const read = () =>
      getRecordNoteText({ kind, recordId }).then(
        (note) => current && setText(typeof note?.content === "string" ? note.content.replace(/\s+/g, " ").trim() : ""),
        (error) => console.error("[tags] note read failed", error),
      );
    void read();
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent<{ kind?: string; recordId?: string }>).detail;
      if (detail?.kind === kind && detail.recordId === recordId) void read();
    };
    const onSynced = (event: Event) => {
      if (syncChangeNamesRecord((event as CustomEvent).detail, kind, recordId)) void read();
    };
    window.addEventListener("tessmark:record-note-changed", onChanged);
    window.addEventListener("tessmark:lan-sync-history-changed", onSynced);
    return () => {
      current = false;
      window.removeEventListener("tessmark:record-note-changed", onChanged);
      window.removeEventListener("tessmark:lan-sync-history-changed", onSynced);
    };
  }, [hasNote, kind, recordId]);
  if (!hasNote || !text) return null;
  return (
    <span className="record-note-line" title={text}>
      <span className="record-note-line-label">{t("record_note_label")}</span> {text}
    </span>
  );
}
