// The PDF workspace: import a PDF (or reopen a project), page through it with thumbnails or
// its bookmarks, preview a page, recognise it, edit, verify and version its text, and find
// and replace across the project's pages. Every answer is checked against the generation
// of the project it was asked for, so a late answer never paints another project. Here: the
// project, the page shown and its image, and the batch; the page list, the page's text, find and
// replace, the batch bar and the page choice are modules of their own.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Checkbox, Dropdown, Input, Modal, Segmented, Select, Space, Tree } from "antd";
import type { MenuProps } from "antd";
import type { ViewProps } from "../../views/viewProps";
import type { MessageKey } from "../../i18n/catalogue";
import { EmptyView } from "../../views/EmptyView";
import { readImageFileBytes } from "../../desktop/api";
import { notifyOperation, toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { PromptTemplateSelect, engineReadiness, recogniseImageFile, type FileRecognition } from "../../recognition";
import { useQuitRisk } from "../../state/quitRisk";
import {
  choosePdfFile, pdfGetBookmarks, pdfGetTextLayerPages, pdfGetPagesState, pdfListProjects, pdfLoadProject, pdfOpen, pdfRenderPage, pdfSavePageText,
  pdfPreprocessPage, pdfSetPageText, pdfSetPageVerified,
  type PdfBookmark, type PdfPageImage, type PdfPageLayout, type PdfPageState, type PdfProject, type PdfProjectListItem,
} from "./api";
import { activePreprocess, bookmarkTree, isSuspect, openFailure, pagesFromExpression, projectLabel } from "./pdfRules";
import { BatchControl, PageImagesAhead, pagesToRecognise, runBatch } from "./pdfBatch";
import { PdfBatchBar, type Batch } from "./PdfBatchBar";
import { PdfFindPanel } from "./PdfFindPanel";
import { clearThumbs, PdfPageList } from "./PdfPageList";
import { PdfTextPane } from "./PdfTextPane";
import { usePageChecks } from "./usePageChecks";
import { usePageText } from "./usePageText";
import { PdfProjectManager } from "./PdfProjectManager";
import { PdfExportDialog } from "./PdfExportDialog";
import "./pdf.css";
import { currentSettings, useSettings } from "../../app-settings";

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

type ListFilter = "all" | "suspect" | "failed";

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
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [processedPreview, setProcessedPreview] = useState(false);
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
  const deleted = useRef(new Set<string>());
  const projectId = project?.project_id ?? "";
  const pageCount = project?.page_count ?? 0;
  const isDone = (p: number) => states[String(p)]?.status === "done";
  const shownPages = Array.from({ length: pageCount }, (_, i) => i).filter((i) =>
    filter === "all" ? true : filter === "suspect" ? isSuspect(states[String(i)]) : (batch?.failedPages ?? []).includes(i) && states[String(i)]?.status === "failed",
  );
  const { checked, setChecked, check, selectBy } = usePageChecks({ pageCount, shownPages, isDone, isVerified: (p) => !!states[String(p)]?.verified });
  // The text pane shows, edits and saves only the page whose image is shown: a text or an
  // edit of any other page never reaches it.
  const pageTexts = usePageText({ t, projectId, page, generation, reloadKeys: [processedPreview, renderAttempt], setBusy, onWritten: () => afterWrite() });
  const { pageText, text, streaming, draft, editing, dirty, versions, showStream, reloadShownText, startEdit, saveEdit } = pageTexts;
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
    clearThumbs();
    setProject(next);
    setPage(0);
    setStates({});
    setBookmarks([]);
    setTextLayers({});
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
  }, [reloadStates, setChecked, t]);

  const close = () => {
    generation.current += 1;
    control.current?.cancel();
    clearThumbs();
    setProject(null);
    setBatch(null);
    pageTexts.endEdit();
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

  // The current page's image, tied to (project, page).
  useEffect(() => {
    if (!projectId) return;
    const gen = generation.current;
    let url: string | null = null;
    let live = true;
    setPreview(null);
    setRenderFailed(false);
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
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, page, processedPreview, renderAttempt, t]);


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


  const leave = async (how: "save" | "discard" | "stay") => {
    const target = leaving;
    if (how === "stay" || target === null) return setLeaving(null);
    if (how === "save" && !(await saveEdit())) return;
    setLeaving(null);
    pageTexts.endEdit();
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


  const counts = {
    done: Object.values(states).filter((s) => s.status === "done").length,
    suspect: Object.values(states).filter(isSuspect).length,
    verified: Object.values(states).filter((s) => s.verified && (s.has_text ?? s.status === "done")).length,
  };
  const n = (v: number) => v.toLocaleString();
  const pagesText = (v: number) => t("pdf_count_pages", n(v));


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
        <PdfBatchBar
          t={t}
          batch={batch}
          follow={follow}
          onFollow={setFollow}
          onPauseOrResume={pauseOrResume}
          onCancel={() => control.current?.cancel()}
          onShowFailed={() => setFilter("failed")}
        />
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
              <PdfPageList
                t={t}
                projectId={projectId}
                pages={shownPages}
                page={page}
                states={states}
                textLayers={textLayers}
                processing={batchRunning ? batch?.current ?? null : null}
                onlySuspect={filter === "suspect"}
                checked={checked}
                setChecked={setChecked}
                onCheck={check}
                menuOf={pageMenu}
                goTo={goTo}
              />
            ) : bookmarks.length === 0 ? (
              <EmptyView description={t("pdf_no_bookmarks")} />
            ) : (
              <Tree
                className="pdf-bookmarks"
                defaultExpandAll
                treeData={bookmarkTree(bookmarks, (p) => t("pdf_page_n", p))}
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
          <PdfTextPane
            t={t}
            page={page}
            loaded={!!pageText}
            text={text}
            streaming={streaming}
            draft={draft}
            busy={busy}
            verified={!!state?.verified}
            hasTextLayer={!!textLayers[String(page)]}
            versions={versions}
            onRecognise={() => void recognise()}
            onEdit={() => startEdit()}
            onTakeTextLayer={() => void pageTexts.takeTextLayer()}
            onDraft={pageTexts.setDraft}
            onSave={() => void saveEdit()}
            onCancelEdit={pageTexts.endEdit}
            onToggleVerified={() => void toggleVerified()}
            onShowVersions={() => void pageTexts.showVersions()}
            onRestore={(id) => void pageTexts.restore(id)}
          >
            <PdfFindPanel t={t} project={project} editing={editing} goTo={goTo} afterWrite={afterWrite} />
          </PdfTextPane>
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
