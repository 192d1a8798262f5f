// What a Ctrl+V in the device-transfer workspace sends: the files copied on this device (the
// clipboard's file list, once per clipboard revision and set of recipients), else file
// objects the paste carried, else its text for the draft.
export interface ClipboardFiles {
  revision: string;
  paths: string[];
}

export type PasteChoice =
  | { kind: "paths"; paths: string[]; sentKey: string }
  | { kind: "files"; files: File[] }
  | { kind: "text"; text: string }
  | { kind: "nothing" };

/** The mark of copied files sent to these recipients (in any order). */
export function sentKey(revision: string, recipients: readonly string[]): string {
  return `${revision}|${[...recipients].sort().join(",")}`;
}

export function choosePaste(
  clipboard: ClipboardFiles | null,
  sent: ReadonlySet<string>,
  recipients: readonly string[],
  files: readonly File[],
  text: string,
): PasteChoice {
  if (clipboard && clipboard.paths.length > 0) {
    const key = sentKey(clipboard.revision, recipients);
    // Copied files already sent to these devices are not sent again, nor pasted as their text.
    return sent.has(key) ? { kind: "nothing" } : { kind: "paths", paths: [...new Set(clipboard.paths)], sentKey: key };
  }
  if (files.length > 0) return { kind: "files", files: [...files] };
  if (text.length > 0) return { kind: "text", text };
  return { kind: "nothing" };
}

/** The draft with `text` put in place of the selection [start, end). */
export function insertAt(draft: string, text: string, start: number, end: number): { draft: string; cursor: number } {
  const from = Math.max(0, Math.min(start, draft.length));
  const to = Math.max(from, Math.min(end, draft.length));
  return { draft: draft.slice(0, from) + text + draft.slice(to), cursor: from + text.length };
}

/** Whether a key press or paste belongs to another input rather than to the workspace. */
export function inOtherInput(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element || typeof element.closest !== "function") return false;
  return !!element.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], .ant-modal, .ant-select");
}
