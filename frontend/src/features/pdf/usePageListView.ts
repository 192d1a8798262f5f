// How the page list is shown: pages or bookmarks, all pages or only the suspect or the batch's
// failed ones, and the page expression typed to tick pages.
import { useState } from "react";
import type { PdfPageState } from "./api";
import { isSuspect } from "./pdfRules";

export type ListFilter = "all" | "suspect" | "failed";

export function usePageListView(facts: { pageCount: number; states: Record<string, PdfPageState>; failedPages: readonly number[] }) {
  const [listMode, setListMode] = useState<"pages" | "bookmarks">("pages");
  const [filter, setFilter] = useState<ListFilter>("all");
  const [expression, setExpression] = useState("");
  const { states } = facts;
  const shownPages = Array.from({ length: facts.pageCount }, (_, i) => i).filter((i) =>
    filter === "all" ? true : filter === "suspect" ? isSuspect(states[String(i)]) : facts.failedPages.includes(i) && states[String(i)]?.status === "failed",
  );
  return { listMode, setListMode, filter, setFilter, expression, setExpression, shownPages };
}
