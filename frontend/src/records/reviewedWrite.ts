// The reviewed write: a write that meets unconfirmed AI changes asks the user first, then
// carries their approval; also the operation error the record operations throw.
import { command, ErrorCodes, hasErrorCode } from "../ipc";
import type { Translator } from "../i18n/catalogue";
import type { ChangeTarget } from "./reference";
import { AI_EDIT_CANCELLED, confirmOverAiChanges } from "./feedback";

/** The argument every reviewed write carries: the AI changes the user agreed to overwrite. */
export interface AiReview {
  aiReview: { changeIds: string[] };
}

const getAiEditConflicts = command<{ targets: ChangeTarget[] }, AiConflicts>("get_ai_edit_conflicts");

// ---- the reviewed write ----

export const AI_REVIEW_REQUIRED = ErrorCodes.AI_REVIEW_REQUIRED;

export interface AiConflicts {
  count: number;
  changes: Array<{ id: string; label: string; field: string }>;
}

/** Checks the conflict answer's shape: an integer count and exactly that many well-formed changes. */
export function validConflicts(answer: unknown): answer is AiConflicts {
  if (answer === null || typeof answer !== "object") return false;
  const { count, changes } = answer as { count?: unknown; changes?: unknown };
  if (!Number.isInteger(count) || (count as number) < 0 || !Array.isArray(changes) || changes.length !== count) return false;
  return changes.every(
    (c) =>
      c !== null &&
      typeof c === "object" &&
      typeof (c as { id?: unknown }).id === "string" &&
      (c as { id: string }).id.length > 0 &&
      typeof (c as { label?: unknown }).label === "string" &&
      typeof (c as { field?: unknown }).field === "string",
  );
}

/** A failure with a user-facing text and its cause. */
export class OperationError extends Error {
  constructor(
    message: string,
    readonly cause?: unknown,
  ) {
    super(message);
  }
}

export interface ReviewedWriteOptions {
  initial?: { changeIds: string[] };
  probe?: boolean;
  /** The dialog; replaced in tests. */
  confirm?: (count: number, changeIds: string[]) => Promise<boolean>;
}

export async function reviewedWrite<A extends object, T>(
  write: (args: A & AiReview) => Promise<T>,
  args: A,
  targets: ChangeTarget[] | (() => ChangeTarget[] | Promise<ChangeTarget[]>),
  t: Translator,
  options: ReviewedWriteOptions = {},
): Promise<T> {
  const call = (aiReview: { changeIds: string[] }) => write({ ...args, aiReview });
  if (options.probe !== false) {
    try {
      return await call(options.initial ?? { changeIds: [] });
    } catch (error) {
      if (!hasErrorCode(error, AI_REVIEW_REQUIRED)) throw error;
    }
  }
  const confirm = options.confirm ?? ((count: number, ids: string[]) => confirmOverAiChanges(t, count, ids));
  for (let round = 1; ; round++) {
    let conflicts: AiConflicts;
    try {
      const resolved = typeof targets === "function" ? await targets() : targets;
      const answer = await getAiEditConflicts({ targets: resolved });
      if (!validConflicts(answer)) throw new Error("AI_EDIT_CONFLICT_CHECK_FAILED");
      conflicts = answer;
    } catch (error) {
      throw new OperationError(t("ai_review_edit_check_failed"), error);
    }
    const changeIds = [...new Set(conflicts.changes.map((c) => c.id))];
    if (conflicts.count > 0 && !(await confirm(conflicts.count, changeIds))) throw new OperationError(AI_EDIT_CANCELLED);
    try {
      return await call({ changeIds });
    } catch (error) {
      if (!hasErrorCode(error, AI_REVIEW_REQUIRED) || round >= 3) throw error;
    }
  }
}
