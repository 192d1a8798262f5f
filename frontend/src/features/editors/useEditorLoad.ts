// Reading what an editor edits: each read takes the editor's generation and its answer is dropped
// when a newer read or a close came since; a failure becomes the editor's error, marked as a
// conflict when its text names one (the draft stays, a reload is offered).
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { isConflict, type EditorFamily } from "./editorRules";

export interface EditorError {
  conflict: boolean;
  text: string;
}

export function useEditorLoad<R, S>(options: {
  generation: MutableRefObject<number>;
  family: EditorFamily;
  read: (request: R) => Promise<S>;
  /** Takes a fresh answer; `keepDraft` is true for a reload after a conflict. */
  onLoaded: (answer: S, keepDraft: boolean) => void;
  texts: { conflict: MessageKey; failed: MessageKey };
  t: Translator;
}) {
  const [data, setData] = useState<S | null>(null);
  const [error, setError] = useState<EditorError | null>(null);
  const latest = useRef(options);
  latest.current = options;
  const { generation } = options;

  const load = useCallback(
    async (request: R, keepDraft: boolean) => {
      const mine = ++generation.current;
      const { read, family, texts, t } = latest.current;
      try {
        const answer = await read(request);
        if (mine !== generation.current) return;
        setData(answer);
        setError(null);
        latest.current.onLoaded(answer, keepDraft);
      } catch (e) {
        if (mine !== generation.current) return;
        const conflict = isConflict(family, errorText(e));
        setError({ conflict, text: t(conflict ? texts.conflict : texts.failed) });
      }
    },
    [generation],
  );

  return { data, setData, error, setError, load };
}
