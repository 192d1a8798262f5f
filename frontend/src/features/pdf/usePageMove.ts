// Moving to another page: with unsaved edits the user first saves, discards or stays.
import { useState } from "react";

export function usePageMove(options: {
  page: number;
  setPage: (page: number) => void;
  dirty: boolean;
  saveEdit: () => Promise<boolean>;
  endEdit: () => void;
  /** Called on a move by hand. */
  stopFollowing: () => void;
}) {
  const { page, setPage, dirty } = options;
  const [leaving, setLeaving] = useState<number | null>(null);

  /** Moves to another page, asking first when the page has unsaved edits. */
  const goTo = (next: number, leaveFollow = true) => {
    if (leaveFollow) options.stopFollowing();
    if (next === page) return;
    if (dirty) setLeaving(next);
    else setPage(next);
  };

  const leave = async (how: "save" | "discard" | "stay") => {
    const target = leaving;
    if (how === "stay" || target === null) return setLeaving(null);
    if (how === "save" && !(await options.saveEdit())) return;
    setLeaving(null);
    options.endEdit();
    setPage(target);
  };

  return { leaving, goTo, leave };
}
