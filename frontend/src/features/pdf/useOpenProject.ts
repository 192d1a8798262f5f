// The project open in the workspace: its pages' states, bookmarks and text layers, and the page
// shown. Each opening or closing starts a new generation, so a late answer never paints another
// project.
import { useCallback, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { pdfGetBookmarks, pdfGetPagesState, pdfGetTextLayerPages, type PdfBookmark, type PdfPageState, type PdfProject } from "./api";
import { isSuspect } from "./pdfRules";

/** `onLeave` runs as the project shown changes (null: closed), before the new one is read. */
export function useOpenProject(t: Translator, onLeave: (next: PdfProject | null) => void) {
  const [project, setProject] = useState<PdfProject | null>(null);
  const [states, setStates] = useState<Record<string, PdfPageState>>({});
  const [bookmarks, setBookmarks] = useState<PdfBookmark[]>([]);
  const [textLayers, setTextLayers] = useState<Record<string, { char_count: number }>>({});
  const [page, setPage] = useState(0);
  const generation = useRef(0);
  const leave = useRef(onLeave);
  leave.current = onLeave;
  const projectId = project?.project_id ?? "";
  const pageCount = project?.page_count ?? 0;
  const isDone = (p: number) => states[String(p)]?.status === "done";

  const reloadStates = useCallback((id: string, gen: number) => {
    pdfGetPagesState({ projectId: id })
      .then((s) => gen === generation.current && setStates(s))
      .catch((error) => {
        console.error("pdf_get_pages_state failed", error);
        toast({ kind: "error", text: t("pdf_page_state_failed"), action: { label: t("retry"), run: () => reloadStates(id, gen) } });
      });
  }, [t]);

  const show = useCallback((next: PdfProject) => {
    const gen = ++generation.current;
    leave.current(next);
    setProject(next);
    setPage(0);
    setStates({});
    setBookmarks([]);
    setTextLayers({});
    reloadStates(next.project_id, gen);
    pdfGetBookmarks({ projectId: next.project_id })
      .then((b) => gen === generation.current && setBookmarks(b))
      .catch((error) => console.error("pdf_get_bookmarks failed", error));
    pdfGetTextLayerPages({ projectId: next.project_id })
      .then((layers) => gen === generation.current && setTextLayers(layers))
      .catch((error) => console.error("pdf_get_text_layer_pages failed", error));
    if (next.source_warning) {
      const changed = /内容已变化|大小已变化/.test(next.source_warning);
      toast({ kind: "warning", text: `${t(changed ? "pdf_source_changed" : "pdf_source_unavailable")} · ${t("pdf_source_recover")}` });
    }
  }, [reloadStates, t]);

  const close = () => {
    generation.current += 1;
    leave.current(null);
    setProject(null);
  };

  const counts = {
    done: Object.values(states).filter((s) => s.status === "done").length,
    suspect: Object.values(states).filter(isSuspect).length,
    verified: Object.values(states).filter((s) => s.verified && (s.has_text ?? s.status === "done")).length,
  };

  return { project, projectId, pageCount, states, bookmarks, textLayers, page, setPage, generation, isDone, counts, reloadStates, show, close };
}
