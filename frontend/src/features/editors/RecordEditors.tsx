// The main window's three editors, mounted once; they open on their window events.
import type { Translator } from "../../i18n/catalogue";
import { NoteEditor } from "./NoteEditor";
import { OcrTextEditor } from "./OcrTextEditor";
import { PasteTextEditor } from "./PasteTextEditor";
import "./editors.css";

export function RecordEditors(props: { t: Translator }) {
  return (
    <>
      <OcrTextEditor t={props.t} />
      <PasteTextEditor t={props.t} />
      <NoteEditor t={props.t} />
    </>
  );
}
