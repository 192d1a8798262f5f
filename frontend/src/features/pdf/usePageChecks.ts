// Which pages are ticked: one by one, a shift-click range over the pages shown, a page
// expression, or a choice by state.
import { useRef, useState } from "react";

export function usePageChecks(facts: { pageCount: number; shownPages: number[]; isDone: (page: number) => boolean; isVerified: (page: number) => boolean }) {
  const [checked, setChecked] = useState<Set<number>>(new Set());
  const lastClicked = useRef<number | null>(null);

  const check = (p: number, on: boolean, shift: boolean) => {
    const next = new Set(checked);
    const from = shift && lastClicked.current !== null ? lastClicked.current : p;
    for (let q = Math.min(from, p); q <= Math.max(from, p); q += 1) if (facts.shownPages.includes(q)) (on ? next.add(q) : next.delete(q));
    lastClicked.current = p;
    setChecked(next);
  };

  const selectBy = (key: string) => {
    const all = Array.from({ length: facts.pageCount }, (_, i) => i);
    const pick: Record<string, () => number[]> = {
      all: () => all,
      none: () => [],
      invert: () => all.filter((p) => !checked.has(p)),
      recognized: () => all.filter(facts.isDone),
      unrecognized: () => all.filter((p) => !facts.isDone(p)),
      verified: () => all.filter(facts.isVerified),
      visible: () => [...new Set([...checked, ...facts.shownPages])],
    };
    setChecked(new Set(pick[key]?.() ?? []));
  };

  return { checked, setChecked, check, selectBy };
}
