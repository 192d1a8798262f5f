// The PDF workspace: import a PDF (or reopen a project), page through it with thumbnails or
// its bookmarks, preview a page, recognise it, edit, verify and version its text, and find
// and replace across the project's pages. Every answer is checked against the generation
// of the project it was asked for, so a late answer never paints another project.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { Button, Checkbox, Dropdown, Empty, Input, List, Modal, Progress, Segmented, Select, Space, Tag, Tree } from "antd";
import type { MenuProps } from "antd";
import type { ViewProps } from "../../views/viewProps";
import type { MessageKey } from "../../i18n/catalogue";
import { EmptyView } from "../../views/EmptyView";
import { readImageFileBytes } from "../../desktop/api";
import { notifyOperation, toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { PromptTemplateSelect, engineReadiness, recogniseImageFile, type FileRecognition } from "../../recognition";
import { useQuitRisk } from "../../state/quitRisk";
import { dragSelection, useDragSelection } from "../../record-lists";
import {
  choosePdfFile, pdfFindWithContext, pdfGetBookmarks, pdfGetTextLayerPages, pdfLoadTextLayer, pdfGetPageVersions, pdfGetPagesState, pdfListProjects,
  pdfLoadPageTextVersion, pdfLoadProject, pdfOpen, pdfRenderPage, pdfReplaceAll, pdfRestorePageVersion, pdfSavePageText,
  pdfPreprocessPage, pdfSetPageText, pdfSetPageVerified, pdfThumbnail,
  STALE_PAGE_TEXT, type PdfBookmark, type PdfContextPage, type PdfPageImage, type PdfPageLayout, type PdfPageState, type PdfPageVersion, type PdfProject,
  type PdfProjectListItem,
} from "./api";
import {
  activePreprocess, bookmarkTree, highlightParts, isSuspect, openFailure, pagesFromExpression, projectLabel, scrollToShow, SUSPECT_CHARS, visibleRows,
} from "./pdfRules";
import { BatchControl, PageImagesAhead, pagesToRecognise, runBatch, timeLeft, type BatchState } from "./pdfBatch";
import { ThumbCache } from "./thumbCache";
import { PdfProjectManager } from "./PdfProjectManager";
import { PdfExportDialog } from "./PdfExportDialog";
import "./pdf.css";
import { currentSettings, useSettings } from "../../app-settings";

const SOURCE_TAGS: Record<string, [MessageKey, string]> = {
  ocr: ["pdf_source_ocr", "green"],
  reocr: ["pdf_source_reocr", "purple"],
  edit: ["pdf_source_edit", "blue"],
  replace: ["pdf_source_replace", "orange"],
};

const dpiSetting = () => Number(currentSettings().pdf_default_dpi) || 300;

/** The page image to show or recognise: preprocessed when asked and switched on, else the plain render. */
async function pageImage(page: { projectId: string; pageIndex: number }, processed: boolean): Promise<PdfPageImage> {
  const options = processed ? activePreprocess(currentSettings().pdf_preprocess) : null;
  if (options) {
    try {
      return await pdfPreprocessPage({ ...page, options });
    } catch (error) {
      console.error("pdf_preprocess_page failed; using the plain page", error);
    }
  }
  return await pdfRenderPage({ ...page, dpi: dpiSetting() });
}

const pageImagePath = async (page: { projectId: string; pageIndex: number }, processed: boolean) => (await pageImage(page, processed)).path;

/** Where the export lays each recognised line: the boxes the built-in engine read on that image. */
function layoutOf(image: PdfPageImage, result: FileRecognition): PdfPageLayout | null {
  return result.lines && image.width > 0 && image.height > 0 ? { width: image.width, height: image.height, lines: result.lines } : null;
}

async function imageUrl(path: string): Promise<string> {
  const bytes = await readImageFileBytes({ path });
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
}

const thumbs = new ThumbCache();

function Thumb({ projectId, page }: { projectId: string; page: number }) {
  const host = useRef<HTMLSpanElement>(null);
  const key = `${projectId}:${page}`;
  const [url, setUrl] = useState<string | null>(() => thumbs.get(key));
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (thumbs.get(key)) return;
    let live = true;
    const seen = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      pdfThumbnail({ projectId, pageIndex: page })
        .then((image) => readImageFileBytes({ path: image.path }))
        .then((bytes) => {
          const made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
          thumbs.put(key, made, bytes.byteLength);
          if (live) setUrl(made);
        })
        .catch((error) => {
          console.error("pdf_thumbnail failed", error);
          if (live) setFailed(true);
        });
    });
    if (host.current) seen.observe(host.current);
    return () => {
      live = false;
      seen.disconnect();
    };
  }, [projectId, page, key]);
  return <span ref={host} className={`pdf-thumb${failed ? " failed" : ""}`}>{url ? <img src={url} alt="" draggable={false} /> : null}</span>;
}

// Rows have one height so a long page list draws only the rows in view.
const PAGE_ROW_HEIGHT = 58;

/**
 * The scroll position (to whole rows) and height of a list's viewport, kept current; the view
 * draws again only when another row reaches the top, not on every scrolled pixel.
 */
function useViewport(scroller: RefObject<HTMLElement | null>, active: boolean, rowHeight: number): { top: number; height: number } {
  const [viewport, setViewport] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!active || !el) return;
    const read = () => {
      const top = Math.floor(el.scrollTop / rowHeight) * rowHeight;
      setViewport((v) => (v.top === top && v.height === el.clientHeight ? v : { top, height: el.clientHeight }));
    };
    read();
    const resized = new ResizeObserver(read);
    resized.observe(el);
    el.addEventListener("scroll", read, { passive: true });
    return () => {
      resized.disconnect();
      el.removeEventListener("scroll", read);
    };
  }, [scroller, active, rowHeight]);
  return viewport;
}

type ListFilter = "all" | "suspect" | "failed";
type Batch = BatchState & { notice?: string };
/** A page's saved text as loaded, with the page and version it belongs to. */
type PageText = { projectId: string; page: number; text: string | null; version: string | null };
/** An edit: the page it edits and the version it was started from ("" for none). */
type Draft = { projectId: string; page: number; base: string; text: string };

export default function PdfWorkspaceView({ t }: ViewProps) {
  const [projects, setProjects] = useState<PdfProjectListItem[]>([]);
  const [project, setProject] = useState<PdfProject | null>(null);
  const [states, setStates] = useState<Record<string, PdfPageState>>({});
  const [bookmarks, setBookmarks] = useState<PdfBookmark[]>([]);
  const [textLayers, setTextLayers] = useState<Record<string, { char_count: number }>>({});
  const [listMode, setListMode] = useState<"pages" | "bookmarks">("pages");
  const [page, setPage] = useState(0);
  const [preview, setPreview] = useState<string | null>(null);
  const [renderFailed, setRenderFailed] = useState(false);
  const [renderAttempt, setRenderAttempt] = useState(0);
  const [loaded, setLoaded] = useState<PageText | null>(null);
  const [streamed, setStreamed] = useState<PageText | null>(null);
  const pendingStream = useRef<{ value: PageText | null; timer: number | null }>({ value: null, timer: null });
  const [edit, setEdit] = useState<Draft | null>(null);
  const [versions, setVersions] = useState<PdfPageVersion[] | null>(null);
  const [path, setPath] = useState("");
  const [query, setQuery] = useState("");
  const [replacement, setReplacement] = useState("");
  const [found, setFound] = useState<{ query: string; pages: PdfContextPage[] } | null>(null);
  const [replacePages, setReplacePages] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);
  const [processedPreview, setProcessedPreview] = useState(false);
  const [checked, setChecked] = useState<Set<number>>(new Set());
  const [expression, setExpression] = useState("");
  const [filter, setFilter] = useState<ListFilter>("all");
  const [batch, setBatch] = useState<Batch | null>(null);
  const [follow, setFollow] = useState(true);
  const [leaving, setLeaving] = useState<number | null>(null);
  const [managing, setManaging] = useState(false);
  const [exporting, setExporting] = useState(false);
  const { settings } = useSettings();
  const canProcess = activePreprocess(settings.pdf_preprocess) !== null;
  const generation = useRef(0);
  const control = useRef<BatchControl | null>(null);
  const lastClicked = useRef<number | null>(null);
  const deleted = useRef(new Set<string>());
  const projectId = project?.project_id ?? "";
  // The text pane shows, edits and saves only the page whose image is shown: a text or an
  // edit of any other page never reaches it.
  const pageText = loaded && loaded.projectId === projectId && loaded.page === page ? loaded : null;
  const text = pageText?.text ?? null;
  // The text being recognised for the page shown, until the page has a saved text.
  const streaming = streamed && streamed.projectId === projectId && streamed.page === page && text === null ? streamed.text : null;
  const draft = edit && edit.projectId === projectId && edit.page === page ? edit.text : null;
  const editing = draft !== null;
  const shownPage = useRef({ projectId, page });
  shownPage.current = { projectId, page };
  const textRequest = useRef(0);
  /** Shows the text a recognition of `at` has streamed so far, at most every 40 ms; null ends it. */
  const showStream = (id: string, at: number, value: string | null) => {
    const pending = pendingStream.current;
    if (value === null) {
      if (pending.timer !== null) window.clearTimeout(pending.timer);
      pending.timer = null;
      pending.value = null;
      setStreamed(null);
      return;
    }
    pending.value = { projectId: id, page: at, text: value, version: null };
    if (pending.timer === null)
      pending.timer = window.setTimeout(() => {
        pending.timer = null;
        setStreamed(pending.value);
      }, 40);
  };
  const dirty = editing && draft !== (text ?? "");
  // Quitting mid-batch or with unsaved page text would lose work.
  useQuitRisk(() => dirty || !!busy || (batch !== null && !batch.finished));

  const refreshList = useCallback(() => {
    pdfListProjects()
      .then((list) => setProjects(list.filter((p) => !deleted.current.has(`${p.storage_revision}:${p.project_id}`))))
      .catch((error) => {
        console.error("pdf_list_projects failed", error);
        toast({ kind: "error", text: t("pdf_projects_load_failed"), action: { label: t("retry"), run: () => refreshList() } });
      });
  }, [t]);
  useEffect(refreshList, [refreshList]);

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
    control.current?.cancel();
    thumbs.clear();
    setProject(next);
    setPage(0);
    setStates({});
    setBookmarks([]);
    setTextLayers({});
    setFound(null);
    setChecked(new Set());
    setFilter("all");
    setBatch(null);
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
    control.current?.cancel();
    thumbs.clear();
    setProject(null);
    setBatch(null);
    setEdit(null);
  };

  const importPdf = async () => {
    if (busy) return;
    let chosen = path.trim();
    // Without a typed path the open dialog asks for the file.
    if (!chosen) {
      try {
        chosen = (await choosePdfFile(t("pdf_import"))) ?? "";
      } catch (error) {
        return toast({ kind: "error", text: t("pdf_open_failed", errorText(error)) });
      }
      if (!chosen) return;
    }
    setBusy("open");
    try {
      show(await pdfOpen({ path: chosen }));
      refreshList();
    } catch (error) {
      const failure = openFailure(errorText(error));
      const key = failure.kind === "password" ? "pdf_open_password_required" : failure.kind === "format" ? "pdf_open_invalid_format" : "pdf_open_failed";
      toast({ kind: "error", text: failure.kind === "other" ? t(key, failure.detail) : t(key) });
    } finally {
      setBusy(null);
    }
  };

  const reopen = async (id: string) => {
    if (busy || dirty) return toast({ kind: "warning", text: t("pdf_project_busy") });
    try {
      show(await pdfLoadProject({ projectId: id }));
    } catch (error) {
      toast({ kind: "error", text: t("pdf_open_failed", openFailure(errorText(error)).detail) });
    }
  };

  // The current page's image and saved text, tied to (project, page).
  useEffect(() => {
    if (!projectId) return;
    const gen = generation.current;
    let url: string | null = null;
    let live = true;
    setPreview(null);
    setRenderFailed(false);
    setEdit(null);
    setVersions(null);
    pageImagePath({ projectId, pageIndex: page }, processedPreview)
      .then((path) => imageUrl(path))
      .then((u) => {
        url = u;
        if (live && gen === generation.current) setPreview(u);
      })
      .catch((error) => {
        if (live && gen === generation.current) setRenderFailed(true);
        toast({ kind: "error", text: `${t("pdf_render_failed")}: ${errorText(error)}` });
      });
    loadText(projectId, page, gen).catch((error) => toast({ kind: "error", text: `${t("pdf_page_text_read_failed")}: ${errorText(error)}` }));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, page, processedPreview, renderAttempt, t]);

  /** Loads a page's text; only the answer to the latest request is kept, tagged with its page. */
  function loadText(id: string, at: number, gen: number): Promise<void> {
    const request = ++textRequest.current;
    return pdfLoadPageTextVersion({ projectId: id, pageIndex: at }).then((saved) => {
      if (request !== textRequest.current || gen !== generation.current) return;
      setLoaded({ projectId: id, page: at, text: saved.text, version: saved.version_id });
    });
  }
  /** Reloads the text of the page shown now, when it is `at` (any page when omitted). */
  const reloadShownText = (id: string, gen: number, at?: number) => {
    const shown = shownPage.current;
    if (shown.projectId !== id || (at !== undefined && shown.page !== at)) return;
    loadText(id, shown.page, gen).catch(console.error);
  };

  const afterWrite = () => {
    const gen = generation.current;
    reloadStates(projectId, gen);
    reloadShownText(projectId, gen);
    refreshList();
  };

  /** Moves to another page, asking first when the page has unsaved edits. */
  const goTo = (next: number, leaveFollow = true) => {
    if (leaveFollow && batch && !batch.finished) setFollow(false);
    if (next === page) return;
    if (dirty) setLeaving(next);
    else setPage(next);
  };

  const pageCount = project?.page_count ?? 0;
  const isDone = (p: number) => states[String(p)]?.status === "done";

  const startBatch = async (requested: number[]) => {
    if (busy || !projectId) return;
    const current = currentSettings();
    if (current.ocr_enabled === false) return toast({ kind: "error", text: t("ocr_disabled_label") });
    const ready = engineReadiness();
    if (ready.kind === "unavailable") return toast({ kind: "error", text: t(ready.reason as MessageKey) });
    const pages = pagesToRecognise(requested, pageCount, isDone);
    if (pages.length === 0) return toast({ kind: "info", text: t("pdf_all_recognized") });
    const run = new BatchControl();
    control.current = run;
    const id = projectId;
    const gen = generation.current;
    let promptName: string | null = null;
    let layout: PdfPageLayout | null = null;
    setBusy("batch");
    setFollow(true);
    const images = new PageImagesAhead((p) => pageImage({ projectId: id, pageIndex: p }, true));
    const end = await runBatch(pages, current.ocr_engine !== "local", run, {
      recognise: async (p, signal) => {
        try {
          const image = await images.take(p, pages[pages.indexOf(p) + 1]);
          const result = await recogniseImageFile(image.path, signal, (partial) => showStream(id, p, partial));
          promptName = result.promptName;
          layout = layoutOf(image, result);
          return result.text;
        } finally {
          showStream(id, p, null);
        }
      },
      save: async (p, saved, status) => {
        const done = status === "done";
        await pdfSavePageText({ projectId: id, pageIndex: p, text: saved, status, promptName: done ? promptName : null, layout: done ? layout : null });
        layout = null;
        if (gen !== generation.current) return;
        reloadStates(id, gen);
        reloadShownText(id, gen, p);
      },
      update: (state) => gen === generation.current && setBatch(state),
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      now: () => performance.now(),
    });
    if (control.current === run) control.current = null;
    setBusy(null);
    if (gen !== generation.current) return;
    const unfinished = end.pages.length - end.succeeded - end.failed;
    const summary = end.cancelled ? t("pdf_recog_cancelled", end.succeeded, end.failed, unfinished) : t("pdf_recog_done", end.succeeded, end.failed);
    setBatch({ ...end, notice: summary });
    reloadStates(id, gen);
    reloadShownText(id, gen);
    refreshList();
    if (document.hidden || !document.hasFocus()) notifyOperation("ocr_done", t("pdf_batch_notification", summary), t("notification_send_failed"));
  };

  // Following the batch shows each page as it is recognised, unless edits are pending.
  useEffect(() => {
    if (follow && batch && !batch.finished && batch.current !== null && !dirty) setPage(batch.current);
  }, [batch?.current, follow]); // eslint-disable-line react-hooks/exhaustive-deps

  const pauseOrResume = () => {
    const run = control.current;
    if (!run || !batch) return;
    if (run.paused) {
      run.paused = false;
      setBatch({ ...batch, pause: "none" });
    } else {
      run.pauseAsked = true;
      setBatch({ ...batch, pause: "asked" });
    }
  };

  const recognise = async (at = page) => {
    if (busy || !projectId) return;
    if (currentSettings().ocr_enabled === false) return toast({ kind: "error", text: t("ocr_disabled_label") });
    setBusy("ocr");
    const target = { projectId, pageIndex: at };
    try {
      const image = await pageImage(target, true);
      const result = await recogniseImageFile(image.path, new AbortController().signal);
      const layout = layoutOf(image, result);
      if (isDone(at)) await pdfSetPageText({ ...target, text: result.text, source: "reocr", promptName: result.promptName, layout });
      else await pdfSavePageText({ ...target, text: result.text, status: "done", promptName: result.promptName, layout });
      toast({ kind: "success", text: t("pdf_reocr_done") });
    } catch (error) {
      if (!isDone(at)) await pdfSavePageText({ ...target, text: "", status: "failed", promptName: null }).catch(console.error);
      toast({ kind: "error", text: t("pdf_reocr_failed", at + 1, errorText(error) || t("pdf_page_failed")) });
    } finally {
      setBusy(null);
      afterWrite();
    }
  };

  const startEdit = (from: string | null = text) => {
    if (!pageText) return;
    setEdit({ projectId, page, base: pageText.version ?? "", text: from ?? "" });
  };

  /** Starts an edit of the page from the text its PDF carries; saving it makes that the page's text. */
  const takeTextLayer = async () => {
    const at = { projectId, page };
    try {
      const own = await pdfLoadTextLayer({ projectId, pageIndex: page });
      const shown = shownPage.current;
      if (shown.projectId === at.projectId && shown.page === at.page) startEdit(own);
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_text_layer_failed")}: ${errorText(error)}` });
    }
  };

  const saveEdit = async (): Promise<boolean> => {
    if (edit === null || draft === null) return true;
    const target = edit;
    setBusy("save");
    try {
      await pdfSetPageText({ projectId: target.projectId, pageIndex: target.page, text: target.text, source: "edit", promptName: null, baseVersionId: target.base });
      setEdit((now) => (now === target ? null : now));
      toast({ kind: "success", text: t("pdf_edit_saved") });
      afterWrite();
      return true;
    } catch (error) {
      // The page got another text meanwhile: the edit stays open and nothing was written.
      const stale = errorText(error).includes(STALE_PAGE_TEXT);
      if (stale) reloadShownText(target.projectId, generation.current, target.page);
      toast({ kind: "error", text: stale ? t("pdf_edit_save_stale", target.page + 1) : `${t("pdf_edit_save_failed")}: ${errorText(error)}` });
      return false;
    } finally {
      setBusy(null);
    }
  };

  const leave = async (how: "save" | "discard" | "stay") => {
    const target = leaving;
    if (how === "stay" || target === null) return setLeaving(null);
    if (how === "save" && !(await saveEdit())) return;
    setLeaving(null);
    setEdit(null);
    setPage(target);
  };

  const toggleVerified = async () => {
    const verified = !states[String(page)]?.verified;
    try {
      await pdfSetPageVerified({ projectId, pageIndex: page, verified });
      afterWrite();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_verify_failed")}: ${errorText(error)}` });
    }
  };

  const verifyPages = async (pages: number[], verified: boolean) => {
    let ok = 0;
    for (const p of pages) {
      try {
        await pdfSetPageVerified({ projectId, pageIndex: p, verified });
        ok += 1;
      } catch (error) {
        console.error("pdf_set_page_verified failed", error);
      }
    }
    const failed = pages.length - ok;
    toast(failed ? { kind: "warning", text: t("pdf_verify_batch_partial", pagesText(ok), pagesText(failed)) } : { kind: "success", text: t("pdf_verify_batch_done", ok) });
    afterWrite();
  };

  const showVersions = async () => {
    try {
      setVersions(await pdfGetPageVersions({ projectId, pageIndex: page }));
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_versions_load_failed")}: ${errorText(error)}` });
    }
  };

  const restore = async (versionId: string) => {
    try {
      await pdfRestorePageVersion({ projectId, pageIndex: page, versionId });
      toast({ kind: "success", text: t("pdf_version_restored") });
      afterWrite();
      await showVersions();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_restore_failed")}: ${errorText(error)}` });
    }
  };

  // A find's answer sits below the page's text: the text column scrolls to the find box, so its
  // count and first results are in view on a short window.
  const findBox = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = findBox.current;
    const column = box?.parentElement;
    if (!found || !box || !column) return;
    const top = box.getBoundingClientRect().top - column.getBoundingClientRect().top;
    const summary = box.querySelector(".pdf-find-results")?.getBoundingClientRect();
    if (summary && summary.top >= column.getBoundingClientRect().top && summary.top + 40 <= column.getBoundingClientRect().bottom) return;
    column.scrollTop += top;
  }, [found]);

  const find = async () => {
    if (!query) return;
    try {
      const pages = await pdfFindWithContext({ projectId, query, maxLines: 5 });
      setFound({ query, pages });
      setReplacePages(new Set(pages.map((p) => p.page_index)));
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_find_failed")}: ${errorText(error)}` });
    }
  };

  const foundPages = found?.pages.map((p) => p.page_index) ?? [];
  const replaceEverywhere = foundPages.every((p) => replacePages.has(p));
  const replaceReady = !!found && found.query === query && replacePages.size > 0 && [...replacePages].every((p) => foundPages.includes(p));

  const replace = async () => {
    if (!replaceReady) return;
    if (editing) return toast({ kind: "warning", text: t("pdf_finish_edit_first") });
    try {
      const pageIndices = replaceEverywhere ? null : [...replacePages].sort((a, b) => a - b);
      const done = await pdfReplaceAll({ projectId, find: query, replace: replacement, pageIndices });
      toast({ kind: "success", text: `${t("pdf_replace_done", pagesText(done.pages_changed), matchesText(done.total_replaced))} · ${t("pdf_replace_undo_hint")}` });
      setFound(null);
      afterWrite();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_replace_failed")}: ${errorText(error)}` });
    }
  };

  const shownPages = Array.from({ length: pageCount }, (_, i) => i).filter((i) =>
    filter === "all" ? true : filter === "suspect" ? isSuspect(states[String(i)]) : (batch?.failedPages ?? []).includes(i) && states[String(i)]?.status === "failed",
  );
  const counts = {
    done: Object.values(states).filter((s) => s.status === "done").length,
    suspect: Object.values(states).filter(isSuspect).length,
    verified: Object.values(states).filter((s) => s.verified && (s.has_text ?? s.status === "done")).length,
  };
  const n = (v: number) => v.toLocaleString();
  const pagesText = (v: number) => t("pdf_count_pages", n(v));
  const matchesText = (v: number) => t("pdf_count_matches", n(v));

  const check = (p: number, on: boolean, shift: boolean) => {
    const next = new Set(checked);
    const from = shift && lastClicked.current !== null ? lastClicked.current : p;
    for (let q = Math.min(from, p); q <= Math.max(from, p); q += 1) if (shownPages.includes(q)) (on ? next.add(q) : next.delete(q));
    lastClicked.current = p;
    setChecked(next);
  };

  const selectBy = (key: string) => {
    const all = Array.from({ length: pageCount }, (_, i) => i);
    const pick: Record<string, () => number[]> = {
      all: () => all,
      none: () => [],
      invert: () => all.filter((p) => !checked.has(p)),
      recognized: () => all.filter(isDone),
      unrecognized: () => all.filter((p) => !isDone(p)),
      verified: () => all.filter((p) => states[String(p)]?.verified),
      visible: () => [...new Set([...checked, ...shownPages])],
    };
    setChecked(new Set(pick[key]?.() ?? []));
  };

  const pageList = useRef<HTMLDivElement>(null);
  const listShown = !!project && listMode === "pages";
  const viewport = useViewport(pageList, listShown, PAGE_ROW_HEIGHT);
  const rows = visibleRows(viewport.top, viewport.height, PAGE_ROW_HEIGHT, shownPages.length);
  const pageOrder = () => shownPages.map(String);
  const dragBase = useRef<Set<string>>(new Set());
  const drag = useDragSelection({
    enabled: listShown,
    scroller: pageList,
    cardSelector: ".pdf-page-item",
    keyOf: (row) => row.dataset.page,
    order: pageOrder,
    begin: () => (dragBase.current = new Set([...checked].map(String))),
    // Checked pages that the filter hides stay checked, as with the other ways of choosing.
    apply: (from, to) => setChecked(new Set([...dragSelection(pageOrder(), dragBase.current, from, to, true)].map(Number))),
  });
  // Paging, bookmarks and a followed batch bring the current page's row into view.
  useEffect(() => {
    const el = pageList.current;
    const at = shownPages.indexOf(page);
    if (!el || at < 0) return;
    const top = scrollToShow(at, el.scrollTop, el.clientHeight, PAGE_ROW_HEIGHT);
    if (top !== null) el.scrollTop = top;
  }, [page, listShown]); // eslint-disable-line react-hooks/exhaustive-deps

  const pageMenu = (clicked: number): MenuProps => {
    const targets = checked.has(clicked) ? [...checked].sort((a, b) => a - b) : [clicked];
    const notDone = targets.filter((p) => !isDone(p));
    const toVerify = targets.filter((p) => isDone(p) && !states[String(p)]?.verified);
    const toUnverify = targets.filter((p) => isDone(p) && states[String(p)]?.verified);
    return {
      className: "pdf-page-menu",
      items: [
        { key: "head", type: "group", label: t("pdf_context_pages", n(targets.length)) },
        { key: "ocr", label: t("pdf_recognize_pending_n", n(notDone.length)), disabled: notDone.length === 0 || !!busy },
        ...(targets.length === 1 && isDone(clicked) ? [{ key: "reocr", label: t("pdf_reocr"), disabled: !!busy }] : []),
        { key: "verify", label: t("pdf_mark_verified_n", n(toVerify.length)), disabled: toVerify.length === 0 },
        { key: "unverify", label: t("pdf_unmark_verified_n", n(toUnverify.length)), disabled: toUnverify.length === 0 },
        { type: "divider" },
        { key: "visible", label: t("pdf_select_visible") },
        { key: "none", label: t("pdf_clear_selection") },
      ],
      onClick: ({ key }) => {
        if (key === "ocr") void startBatch(notDone);
        else if (key === "reocr") void recognise(clicked);
        else if (key === "verify") void verifyPages(toVerify, true);
        else if (key === "unverify") void verifyPages(toUnverify, false);
        else selectBy(key);
      },
    };
  };

  const batchRunning = !!batch && !batch.finished;
  const state = states[String(page)];
  const batchStatus = (b: Batch) => {
    const at = b.succeeded + b.failed;
    if (b.finished) return b.notice;
    if (b.pause === "auto" && b.lastError) return `${t("pdf_batch_failed_at", b.lastError.page + 1, b.lastError.text || t("pdf_page_failed"))} ${t("pdf_batch_retry_hint")}`;
    if (b.pause === "asked") return t("pdf_batch_pause_pending", at, b.pages.length);
    if (b.pause === "paused") return t("pdf_batch_paused", at, b.pages.length);
    if (b.etaMs === null) return "";
    const left = timeLeft(b.etaMs);
    return t(left.unit === "sec" ? "pdf_eta_sec" : "pdf_eta_min", left.value);
  };

  return (
    <div className="pdf-workspace">
      <Space className="pdf-toolbar" wrap>
        <Select
          className="pdf-project-select"
          style={{ minWidth: 240 }}
          placeholder={t("pdf_recent_projects")}
          value={projectId || undefined}
          options={projects.map((p) => ({ value: p.project_id, label: projectLabel(p) }))}
          onChange={(id: string) => void reopen(id)}
        />
        <Input className="pdf-path-input" style={{ width: 320 }} placeholder={t("pdf_import")} value={path} onChange={(e) => setPath(e.target.value)} onPressEnter={() => void importPdf()} />
        <Button className="pdf-import" type="primary" loading={busy === "open"} onClick={() => void importPdf()}>{t("pdf_import")}</Button>
        <Button className="pdf-manage" onClick={() => { refreshList(); setManaging(true); }}>{t("pdf_manage_projects")}</Button>
        {project && settings.ocr_engine !== "local" && <PromptTemplateSelect t={t} />}
        {project && (
          <Button className="pdf-export-open" disabled={!!busy && busy !== "export"} onClick={() => setExporting(true)}>{t("pdf_export_title")}</Button>
        )}
        {project && (
          <Button className="pdf-recognise-batch" disabled={!!busy} onClick={() => void startBatch(checked.size ? [...checked] : Array.from({ length: pageCount }, (_, i) => i))}>
            {checked.size ? t("pdf_recognize_pending_n", n([...checked].filter((p) => !isDone(p)).length)) : t("pdf_recognize_all_n", n(pageCount - counts.done))}
          </Button>
        )}
      </Space>
      {batch && (
        <div className="pdf-batch" data-pause={batch.pause} data-finished={batch.finished}>
          <div className="pdf-batch-row">
            <span className="pdf-batch-progress">{t("pdf_recog_progress", batch.succeeded + batch.failed, batch.pages.length)}</span>
            <Progress style={{ width: 160 }} size="small" percent={Math.round(((batch.succeeded + batch.failed) * 100) / batch.pages.length)} showInfo={false} />
            <span className="pdf-batch-status">{batchStatus(batch)}</span>
            {batchRunning && (
              <>
                <Button size="small" className="pdf-batch-pause" disabled={batch.pause === "asked"} onClick={pauseOrResume}>
                  {batch.pause === "auto" ? t("retry") : batch.pause === "paused" ? t("pdf_resume") : t("pdf_pause")}
                </Button>
                <Button size="small" className="pdf-batch-cancel" onClick={() => control.current?.cancel()}>{t("pdf_cancel")}</Button>
                <Checkbox checked={follow} onChange={(e) => setFollow(e.target.checked)}>{t("pdf_follow_current_page")}</Checkbox>
              </>
            )}
            {batch.finished && batch.failed > 0 && (
              <Button size="small" type="link" className="pdf-batch-show-failed" onClick={() => setFilter("failed")}>{t("pdf_recog_view_failed")}</Button>
            )}
          </div>
        </div>
      )}
      {!project ? (
        <EmptyView description={t("pdf_no_doc")} />
      ) : (
        <div className="pdf-body">
          <div className="pdf-pages">
            <Segmented
              size="small"
              value={listMode}
              onChange={(v) => setListMode(v as "pages" | "bookmarks")}
              options={[{ value: "pages", label: t("pdf_view_pages") }, { value: "bookmarks", label: t("pdf_view_bookmarks") }]}
            />
            <div className="pdf-counts">
              {`${t("pdf_select_recognized")} ${n(counts.done)} · ${t("pdf_select_unrecognized")} ${n(pageCount - counts.done)} · ${t("pdf_suspect")} ${n(counts.suspect)} · ${t("pdf_select_verified")} ${n(counts.verified)} · `}
              <span className="pdf-checked-count">{t("pdf_context_pages", n(checked.size))}</span>
            </div>
            <Space size={4} wrap>
              <Dropdown
                menu={{
                  items: [
                    { key: "all", label: t("pdf_select_all") }, { key: "none", label: t("pdf_select_none") }, { key: "invert", label: t("pdf_select_invert") },
                    { key: "recognized", label: t("pdf_select_recognized") }, { key: "unrecognized", label: t("pdf_select_unrecognized") },
                    { key: "verified", label: t("pdf_select_verified") }, { key: "visible", label: t("pdf_select_visible") },
                  ],
                  onClick: ({ key }) => selectBy(key),
                }}
              >
                <Button size="small" className="pdf-select-menu">{t("pdf_range_select")}</Button>
              </Dropdown>
              <Input
                size="small"
                className="pdf-select-expression"
                style={{ width: 120 }}
                placeholder={t("pdf_select_expression_hint")}
                value={expression}
                onChange={(e) => setExpression(e.target.value)}
                onPressEnter={() => setChecked(new Set(pagesFromExpression(expression, pageCount)))}
              />
              <Checkbox className="pdf-only-suspect" checked={filter === "suspect"} onChange={(e) => setFilter(e.target.checked ? "suspect" : "all")}>
                {t("pdf_only_suspect")}
              </Checkbox>
              {filter === "failed" && <Button size="small" type="link" onClick={() => setFilter("all")}>{t("pdf_batch_show_all")}</Button>}
            </Space>
            {listMode === "pages" ? (
              <div className="pdf-page-list" ref={pageList} data-rows={shownPages.length} onPointerDown={drag.onPointerDown}>
                {shownPages.length === 0 ? (
                  <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={filter === "suspect" ? t("pdf_no_suspect", SUSPECT_CHARS) : undefined} />
                ) : (
                  <div className="pdf-page-rows" style={{ height: shownPages.length * PAGE_ROW_HEIGHT }}>
                    {shownPages.slice(rows.from, rows.to).map((i, k) => {
                      const s = states[String(i)];
                      return (
                        <Dropdown key={i} trigger={["contextMenu"]} menu={pageMenu(i)}>
                          <div
                            className={`pdf-page-item${i === page ? " current" : ""}`}
                            style={{ top: (rows.from + k) * PAGE_ROW_HEIGHT, height: PAGE_ROW_HEIGHT }}
                            data-page={i}
                            onClick={() => !drag.takeSwallowedClick() && goTo(i)}
                          >
                            <Checkbox
                              className="pdf-page-check"
                              checked={checked.has(i)}
                              onClick={(e) => e.stopPropagation()}
                              onChange={(e) => check(i, e.target.checked, (e.nativeEvent as MouseEvent).shiftKey)}
                            />
                            <Thumb projectId={projectId} page={i} />
                            <span>{t("pdf_page_n", i + 1)}</span>
                            {s?.status === "done" && <Tag color="green">{t("pdf_char_count", n(s.char_count))}</Tag>}
                            {s?.status === "failed" && <Tag color="red">{t("pdf_page_failed")}</Tag>}
                            {textLayers[String(i)] && s?.status !== "done" && <Tag className="pdf-text-layer-tag" color="cyan">{t("pdf_text_layer")}</Tag>}
                            {batchRunning && batch?.current === i && <Tag color="processing">{t("pdf_status_processing")}</Tag>}
                            {s?.verified && <Tag className="pdf-verified-tag" color="blue">✓</Tag>}
                            {isSuspect(s) && <Tag className="pdf-suspect-tag" color="orange">{t("pdf_suspect")}</Tag>}
                          </div>
                        </Dropdown>
                      );
                    })}
                  </div>
                )}
              </div>
            ) : bookmarks.length === 0 ? (
              <EmptyView description={t("pdf_no_bookmarks")} />
            ) : (
              <Tree
                className="pdf-bookmarks"
                defaultExpandAll
                treeData={bookmarkTree(bookmarks, (p) => t("pdf_page_n", p)) as never}
                fieldNames={{ title: "title", key: "key", children: "children" }}
                onSelect={(_, info) => goTo((info.node as unknown as { page_index: number }).page_index)}
              />
            )}
          </div>
          <div className="pdf-preview">
            <Space>
              <Button className="pdf-prev" disabled={page === 0} onClick={() => goTo(page - 1)}>‹</Button>
              <span className="pdf-page-label">{`${page + 1} / ${pageCount}`}</span>
              <Button className="pdf-next" disabled={page + 1 >= pageCount} onClick={() => goTo(page + 1)}>›</Button>
              <Segmented
                size="small"
                className="pdf-preview-mode"
                value={processedPreview && canProcess ? "processed" : "original"}
                onChange={(v) => setProcessedPreview(v === "processed")}
                options={[
                  { value: "original", label: t("pdf_preview_original") },
                  { value: "processed", label: t("pdf_preview_processed"), disabled: !canProcess },
                ]}
              />
            </Space>
            {preview ? <img className="pdf-page-image" data-page={page} src={preview} alt={t("pdf_page_n", page + 1)} /> : null}
            {renderFailed && !preview ? (
              <div className="pdf-render-failed">
                <span>{t("pdf_render_failed")}</span>
                <Button size="small" className="pdf-render-retry" onClick={() => setRenderAttempt((n) => n + 1)}>{t("retry")}</Button>
              </div>
            ) : null}
          </div>
          <div className="pdf-text">
            <Space wrap>
              <Button className="pdf-recognise" loading={busy === "ocr"} disabled={!!busy && busy !== "ocr"} onClick={() => void recognise()}>{t("pdf_reocr")}</Button>
              {draft === null ? (
                <>
                  <Button className="pdf-edit" disabled={!pageText} onClick={() => startEdit()}>{t("pdf_edit")}</Button>
                  {textLayers[String(page)] && (
                    <Button className="pdf-use-text-layer" disabled={!pageText} onClick={() => void takeTextLayer()}>{t("pdf_use_text_layer")}</Button>
                  )}
                </>
              ) : (
                <>
                  <Button className="pdf-save" type="primary" onClick={() => void saveEdit()}>{t("pdf_edit_save")}</Button>
                  <Button className="pdf-edit-cancel" onClick={() => setEdit(null)}>{t("pdf_edit_cancel")}</Button>
                </>
              )}
              <Button className="pdf-verify" onClick={() => void toggleVerified()}>
                {t(state?.verified ? "pdf_unmark_verified" : "pdf_mark_verified")}
              </Button>
              <Button className="pdf-versions" onClick={() => void showVersions()}>{t("pdf_versions")}</Button>
            </Space>
            {draft !== null ? (
              <Input.TextArea className="pdf-draft" autoSize={{ minRows: 8 }} placeholder={t("pdf_edit_placeholder")} value={draft} onChange={(e) => { const value = e.target.value; setEdit((now) => (now ? { ...now, text: value } : now)); }} />
            ) : (
              <pre className="pdf-page-text" data-page={page} data-loaded={pageText ? "true" : "false"} data-streaming={streaming !== null}>{text ?? streaming ?? ""}</pre>
            )}
            {versions && (
              <List
                className="pdf-version-list"
                size="small"
                locale={{ emptyText: t("pdf_versions_empty") }}
                dataSource={versions}
                renderItem={(v) => (
                  <List.Item className="pdf-version" data-current={v.is_current}>
                    <Tag color={SOURCE_TAGS[v.source]?.[1]}>{SOURCE_TAGS[v.source] ? t(SOURCE_TAGS[v.source][0]) : v.source}</Tag>
                    <span className="pdf-version-text">{v.text.slice(0, 60)}</span>
                    {v.is_current ? <Tag color="green">{t("pdf_version_current")}</Tag> : (
                      <Button size="small" className="pdf-restore" onClick={() => void restore(v.id)}>{t("pdf_version_restore")}</Button>
                    )}
                  </List.Item>
                )}
              />
            )}
            <div className="pdf-find" ref={findBox}>
              <Space wrap>
                <Input className="pdf-find-input" placeholder={t("pdf_find_placeholder")} value={query} onChange={(e) => setQuery(e.target.value)} onPressEnter={() => void find()} />
                <Button className="pdf-find-button" onClick={() => void find()}>{t("pdf_find")}</Button>
                <Input className="pdf-replace-input" placeholder={t("pdf_replace_placeholder")} value={replacement} onChange={(e) => setReplacement(e.target.value)} />
                <Button className="pdf-replace-all" disabled={!replaceReady || editing} onClick={() => void replace()}>
                  {replaceEverywhere ? t("pdf_replace_all") : t("pdf_replace_selected_pages", n(replacePages.size))}
                </Button>
              </Space>
              {found && (
                <List
                  size="small"
                  className="pdf-find-results"
                  header={found.pages.length > 0 ? <span className="pdf-find-summary">{t("pdf_find_result", pagesText(found.pages.length), matchesText(found.pages.reduce((a, p) => a + p.total_count, 0)))}</span> : undefined}
                  locale={{ emptyText: t("pdf_find_none") }}
                  dataSource={found.pages}
                  renderItem={(hit) => {
                    const shownHits = hit.lines.reduce((a, l) => a + l.ranges.length, 0);
                    return (
                      <List.Item className="pdf-find-result" data-page={hit.page_index} data-count={hit.total_count} onClick={() => goTo(hit.page_index)}>
                        <div>
                          <Checkbox
                            className="pdf-find-check"
                            checked={replacePages.has(hit.page_index)}
                            onClick={(e) => e.stopPropagation()}
                            onChange={(e) => {
                              const next = new Set(replacePages);
                              if (e.target.checked) next.add(hit.page_index);
                              else next.delete(hit.page_index);
                              setReplacePages(next);
                            }}
                          />{" "}
                          <strong>{t("pdf_page_n", hit.page_index + 1)}</strong> <Tag>{hit.total_count}</Tag>
                          {hit.lines.map((line) => (
                            <div key={line.line_number} className="pdf-find-line">
                              {highlightParts(line.text, line.ranges).map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
                            </div>
                          ))}
                          {hit.total_count > shownHits && <div className="pdf-find-more">{t("pdf_fr_more", n(hit.total_count - shownHits))}</div>}
                        </div>
                      </List.Item>
                    );
                  }}
                />
              )}
            </div>
          </div>
        </div>
      )}
      <Modal
        className="pdf-leave-prompt"
        open={leaving !== null}
        title={t("pdf_edit_leave_title")}
        onCancel={() => void leave("stay")}
        footer={[
          <Button key="stay" className="pdf-leave-stay" onClick={() => void leave("stay")}>{t("pdf_edit_continue")}</Button>,
          <Button key="discard" className="pdf-leave-discard" danger onClick={() => void leave("discard")}>{t("pdf_edit_discard_continue")}</Button>,
          <Button key="save" className="pdf-leave-save" type="primary" loading={busy === "save"} onClick={() => void leave("save")}>{t("pdf_edit_save_continue")}</Button>,
        ]}
      >
        {leaving !== null && t("pdf_edit_leave_description", page + 1, leaving + 1)}
      </Modal>
      {project && (
        <PdfExportDialog
          t={t}
          open={exporting}
          onClose={() => setExporting(false)}
          projectId={projectId}
          title={project.title}
          sourcePath={project.source_path}
          pageCount={pageCount}
          states={states}
          checked={checked}
          workspaceBusy={(!!busy && busy !== "export") || (batch !== null && !batch.finished) || editing}
          onRunning={(on) => setBusy(on ? "export" : null)}
        />
      )}
      <PdfProjectManager
        t={t}
        open={managing}
        projects={projects}
        currentId={projectId}
        busy={!!busy || editing}
        onClose={() => setManaging(false)}
        onRefresh={refreshList}
        onDeleted={(entry) => {
          deleted.current.add(`${entry.storage_revision}:${entry.project_id}`);
          if (entry.project_id === projectId) close();
          refreshList();
        }}
      />
    </div>
  );
}
