// The text of the page shown: the saved text (only the answer to the latest read, tagged with its
// project and page), the text a recognition streams, the edit with the version it started from,
// and the page's versions. Nothing of another page ever reaches the pane.
import { useEffect, useRef, useState, type RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { pdfGetPageVersions, pdfLoadPageTextVersion, pdfLoadTextLayer, pdfRestorePageVersion, pdfSetPageText, STALE_PAGE_TEXT, type PdfPageVersion } from "./api";

/** A page's saved text as loaded, with the page and version it belongs to. */
type PageText = { projectId: string; page: number; text: string | null; version: string | null };
/** An edit: the page it edits and the version it was started from ("" for none). */
type Draft = { projectId: string; page: number; base: string; text: string };

export function usePageText(options: {
  t: Translator;
  projectId: string;
  page: number;
  /** The project's generation: an answer for an earlier one is dropped. */
  generation: RefObject<number>;
  /** Reads the page again when one of these changes (another preview, a retried render). */
  reloadKeys: readonly unknown[];
  setBusy: (busy: string | null) => void;
  /** After the page's text was written: the states, the text and the list are read again. */
  onWritten: () => void;
}) {
  const { t, projectId, page, generation, setBusy } = options;
  const [loaded, setLoaded] = useState<PageText | null>(null);
  const [streamed, setStreamed] = useState<PageText | null>(null);
  const pendingStream = useRef<{ value: PageText | null; timer: number | null }>({ value: null, timer: null });
  const [edit, setEdit] = useState<Draft | null>(null);
  const [versions, setVersions] = useState<PdfPageVersion[] | null>(null);
  const pageText = loaded && loaded.projectId === projectId && loaded.page === page ? loaded : null;
  const text = pageText?.text ?? null;
  // The text being recognised for the page shown, until the page has a saved text.
  const streaming = streamed && streamed.projectId === projectId && streamed.page === page && text === null ? streamed.text : null;
  const draft = edit && edit.projectId === projectId && edit.page === page ? edit.text : null;
  const editing = draft !== null;
  const dirty = editing && draft !== (text ?? "");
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

  // Another page (or project) shown: its saved text is read and any edit or version list goes.
  useEffect(() => {
    if (!projectId) return;
    setEdit(null);
    setVersions(null);
    loadText(projectId, page, generation.current).catch((error) => toast({ kind: "error", text: `${t("pdf_page_text_read_failed")}: ${errorText(error)}` }));
  }, [projectId, page, ...options.reloadKeys, t]); // eslint-disable-line react-hooks/exhaustive-deps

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
      options.onWritten();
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
      options.onWritten();
      await showVersions();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_restore_failed")}: ${errorText(error)}` });
    }
  };

  return {
    pageText, text, streaming, draft, editing, dirty, versions,
    showStream, reloadShownText, startEdit, takeTextLayer, saveEdit, showVersions, restore,
    setDraft: (value: string) => setEdit((now) => (now ? { ...now, text: value } : now)),
    endEdit: () => setEdit(null),
  };
}
