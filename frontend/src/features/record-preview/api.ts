// The file reference commands of the preview: what a referenced file shows, and moving a
// reference to a file at another place (checked first, then done with the check's token).
import { command } from "../../ipc";
import type { PathPreview, RelocationPreview } from "../../record-lists/pathReference";

/** The readers in pathReference.ts check these answers. */
export const readPathReferencePreview = command<{ id: string }, Partial<PathPreview> | null>("read_path_reference_preview");
export const preparePathReferenceRelocation = command<{ id: string; path: string }, Partial<RelocationPreview> | null>(
  "prepare_path_reference_relocation",
);
/** Answers the reference as it is now. */
export const relocatePathReference = command<{ token: string }, Record<string, unknown> | null>("relocate_path_reference");
