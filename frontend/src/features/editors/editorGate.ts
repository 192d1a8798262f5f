// Whether the main window is free for an editor: no OCR run, capture or other editor in progress.
// Editors say here while they are open and while a save runs; the capture and preview flows read it
// to hold back what would replace the image under an open editor.
import { workspace } from "../../recognition";

let openEditor: string | null = null;
let saving = false;

export function editorOpen(): string | null {
  return openEditor;
}

export function editorSaving(): boolean {
  return saving;
}

/** True when the window is busy and an editor must not open now. */
export function windowBusy(): boolean {
  const w = workspace();
  return openEditor !== null || w.recognising || w.captureInProgress;
}

export function markEditorOpen(name: string | null): void {
  openEditor = name;
}

export function markEditorSaving(value: boolean): void {
  saving = value;
}

/** Test seam. */
export function resetEditorGateForTests(): void {
  openEditor = null;
  saving = false;
}
