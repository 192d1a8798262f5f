// Stand-in for the shared reviewed write of the content operations until that lands: sends the
// write with an empty approval and passes any error on (a required review shows as that error).
import { invoke, type CommandName } from "../../ipc";
import type { Translator } from "../../i18n/catalogue";

export interface ChangeTarget {
  kind: "ocr" | "paste" | "path_ref";
  recordIds: string[];
  fields: Array<"favorite" | "archive" | "tags" | "group" | "record">;
  favorite?: boolean;
  tagIds?: string[];
  archiveActive?: boolean;
}

export async function reviewedWrite<T = unknown>(
  command: CommandName,
  args: Record<string, unknown>,
  _targets: ChangeTarget[] | (() => ChangeTarget[] | Promise<ChangeTarget[]>),
  _t: Translator,
): Promise<T> {
  return (await invoke(command, { ...args, aiReview: { changeIds: [] } } as never)) as T;
}

export const AI_EDIT_CANCELLED = "AI_EDIT_CANCELLED";
export const isCancellation = (error: unknown) => String(error instanceof Error ? error.message : error).includes(AI_EDIT_CANCELLED);

const CONTENT_CHANGE = "tessmark:content-changed";
/** Tells every view that records of these kinds changed. */
export function broadcastContentChange(kinds: ReadonlyArray<"ocr" | "paste" | "path_ref">): void {
  window.dispatchEvent(new CustomEvent(CONTENT_CHANGE, { detail: { kinds: [...new Set(kinds)] } }));
}
