// The PDF workspace: import a PDF (or reopen a project), page through it with thumbnails or
// its bookmarks, preview a page, recognise it, edit, verify and version its text, and find
// and replace across the project's pages. Every answer is checked against the generation
// of the project it was asked for, so a late answer never paints another project. Here the
// view composes them: the open project, the project list, the preview, the batch, the page
// list's view and choice, moving between pages and the page's text are modules of their own.
import { useState } from "react";
import { Button, Checkbox, Dropdown, Input, Modal, Segmented, Space, Select, Tree } from "antd";
import type { MenuProps } from "antd";
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";
import { PromptTemplateSelect } from "../../recognition";
import { useQuitRisk } from "../../state/quitRisk";
import { activePreprocess, bookmarkTree, pagesFromExpression, projectLabel } from "./pdfRules";
import { PdfBatchBar } from "./PdfBatchBar";
import { PdfFindPanel } from "./PdfFindPanel";
import { clearThumbs, PdfPageList } from "./PdfPageList";
import { PdfTextPane } from "./PdfTextPane";
import { usePageChecks } from "./usePageChecks";
import { usePageText } from "./usePageText";
import { useOpenProject } from "./useOpenProject";
import { usePdfProjects } from "./usePdfProjects";
import { usePagePreview, usePreviewChoice } from "./usePagePreview";
import { useBatchRun } from "./useBatchRun";
import { usePageListView } from "./usePageListView";
import { usePageMove } from "./usePageMove";
import { usePdfDialogs } from "./usePdfDialogs";
import { usePageWrites } from "./usePageWrites";
import { PdfProjectManager } from "./PdfProjectManager";
import { PdfExportDialog } from "./PdfExportDialog";
import "./pdf.css";
import { useSettings } from "../../app-settings";

export default function PdfWorkspaceView({ t }: ViewProps) {
  // What runs now across the workspace ("open", "batch", "ocr", "save", "export"): one at a time.
  const [busy, setBusy] = useState<string | null>(null);
  const { settings } = useSettings();
  const canProcess = activePreprocess(settings.pdf_preprocess) !== null;
  const open = useOpenProject(t, (next) => {
    batchRun.stop();
    clearThumbs();
    if (next) {
      setChecked(new Set());
      listView.setFilter("all");
    } else {
      pageTexts.endEdit();
    }
  });
  const { project, projectId, pageCount, states, page, setPage, generation, isDone, counts } = open;
  const choice = usePreviewChoice();
  // The text pane shows, edits and saves only the page whose image is shown: a text or an
  // edit of any other page never reaches it.
  const pageTexts = usePageText({ t, projectId, page, generation, reloadKeys: [choice.processed, choice.attempt], setBusy, onWritten: () => afterWrite() });
  const { pageText, text, streaming, draft, editing, dirty, versions, showStream, reloadShownText, startEdit, saveEdit } = pageTexts;
  // Quitting mid-batch or with unsaved page text would lose work.
  useQuitRisk(() => dirty || !!busy || batchRun.running);
  const { projects, refreshList, path, setPath, importPdf, reopen, forget } = usePdfProjects({ t, show: open.show, busy, setBusy, dirty });
  const { preview, renderFailed } = usePagePreview({ t, projectId, page, generation, processed: choice.processed, attempt: choice.attempt });

  const reloadPage = (id: string, gen: number, at?: number) => {
    open.reloadStates(id, gen);
    reloadShownText(id, gen, at);
  };
  const afterWrite = () => {
    reloadPage(projectId, generation.current);
    refreshList();
  };

  const batchRun = useBatchRun({ t, projectId, pageCount, isDone, generation, busy, setBusy, dirty, setPage, showStream, reloadPage, refreshList });
  const { batch, running: batchRunning, start: startBatch } = batchRun;
  const listView = usePageListView({ pageCount, states, failedPages: batch?.failedPages ?? [] });
  const { listMode, filter, setFilter, expression, shownPages } = listView;
  const { checked, setChecked, check, selectBy } = usePageChecks({ pageCount, shownPages, isDone, isVerified: (p) => !!states[String(p)]?.verified });
  const { leaving, goTo, leave } = usePageMove({ page, setPage, dirty, saveEdit, endEdit: pageTexts.endEdit, stopFollowing: batchRun.stopFollowing });
  const dialogs = usePdfDialogs();
  const n = (v: number) => v.toLocaleString();
  const pagesText = (v: number) => t("pdf_count_pages", n(v));
  const { recognise, toggleVerified, verifyPages } = usePageWrites({ t, projectId, page, states, isDone, busy, setBusy, afterWrite, pagesText });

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
        <Button className="pdf-manage" onClick={() => { refreshList(); dialogs.openManager(); }}>{t("pdf_manage_projects")}</Button>
        {project && settings.ocr_engine !== "local" && <PromptTemplateSelect t={t} />}
        {project && (
          <Button className="pdf-export-open" disabled={!!busy && busy !== "export"} onClick={dialogs.openExport}>{t("pdf_export_title")}</Button>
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
          follow={batchRun.follow}
          onFollow={batchRun.setFollow}
          onPauseOrResume={batchRun.pauseOrResume}
          onCancel={batchRun.cancel}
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
              onChange={(v) => listView.setListMode(v as "pages" | "bookmarks")}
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
                onChange={(e) => listView.setExpression(e.target.value)}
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
                textLayers={open.textLayers}
                processing={batchRunning ? batch?.current ?? null : null}
                onlySuspect={filter === "suspect"}
                checked={checked}
                setChecked={setChecked}
                onCheck={check}
                menuOf={pageMenu}
                goTo={goTo}
              />
            ) : open.bookmarks.length === 0 ? (
              <EmptyView description={t("pdf_no_bookmarks")} />
            ) : (
              <Tree
                className="pdf-bookmarks"
                defaultExpandAll
                treeData={bookmarkTree(open.bookmarks, (p) => t("pdf_page_n", p))}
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
                value={choice.processed && canProcess ? "processed" : "original"}
                onChange={(v) => choice.setProcessed(v === "processed")}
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
                <Button size="small" className="pdf-render-retry" onClick={choice.retry}>{t("retry")}</Button>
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
            hasTextLayer={!!open.textLayers[String(page)]}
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
          open={dialogs.exporting}
          onClose={dialogs.closeExport}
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
        open={dialogs.managing}
        projects={projects}
        currentId={projectId}
        busy={!!busy || editing}
        onClose={dialogs.closeManager}
        onRefresh={refreshList}
        onDeleted={(entry) => {
          forget(entry);
          if (entry.project_id === projectId) open.close();
          refreshList();
        }}
      />
    </div>
  );
}
