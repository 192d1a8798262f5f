// The content input commands: the text-paste and path-reference shortcuts, imports of files by
// path, dropped files, typed text, and the retention run after new records.
import { command } from "../../ipc";
import type { PathFailure } from "./inputFlows";

/** What the text-paste shortcut stored: pasted text, an image sent to the image history, or paths. */
export interface TextPasteResult {
  kind: string;
  history_kind?: string | null;
  ocr_record_id?: string | null;
  primary_path?: string | null;
  all_paths?: string[];
  count?: number;
  reused?: boolean;
}

/** What a path-reference run stored, and the paths it could not take. */
export interface PathResult {
  kind?: string;
  count?: number;
  paths?: string[];
  record_ids?: string[];
  failed?: PathFailure[];
  reused?: boolean;
}

export const handleTextPasteShortcut = command<{ shortcutContext: unknown }, TextPasteResult>("handle_text_paste_shortcut");
export const handlePathReferenceShortcut = command<{ shortcutContext: unknown }, PathResult>("handle_path_reference_shortcut");
export const importPathReferenceFiles = command<{ paths: string[] }, PathResult>("import_path_reference_files");
/** Answers the saved snippet's path. */
export const saveTextSnippet = command<{ content: string }, string>("save_text_snippet");
export { enforceHistoryRetention } from "../../records";
