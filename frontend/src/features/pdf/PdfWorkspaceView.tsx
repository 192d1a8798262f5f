// The PDF workspace: import a PDF (or reopen a project), page through it with thumbnails or
// its bookmarks, preview a page, recognise it, edit, verify and version its text, and find
// and replace across the project's pages. Every answer is checked against the generation
// of the project it was asked for, so a late answer never paints another project.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Input, List, Segmented, Select, Space, Tag, Tree } from "antd";
import type { ViewProps } from "../../views/viewProps";
import type { MessageKey } from "../../i18n/catalogue";
import { EmptyView } from "../../views/EmptyView";
import { readImageFileBytes } from "../../desktop/api";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { currentSettings } from "../settings";
import { recogniseImageFile } from "../ocr";
import {
  pdfDeleteProject, pdfFindWithContext, pdfGetBookmarks, pdfGetPageVersions, pdfGetPagesState, pdfListProjects,
  pdfLoadPageText, pdfLoadProject, pdfOpen, pdfRenderPage, pdfReplaceAll, pdfRestorePageVersion, pdfSavePageText,
  pdfPreprocessPage, pdfSetPageText, pdfSetPageVerified, pdfThumbnail,
  type PdfBookmark, type PdfContextPage, type PdfPageState, type PdfPageVersion, type PdfProject, type PdfProjectListItem,
} from "./api";
import { activePreprocess, bookmarkTree, highlightParts, isSuspect, openFailure, projectLabel } from "./pdfRules";
import "./pdf.css";

const SOURCE_TAGS: Record<string, [MessageKey, string]> = {
  ocr: ["pdf_source_ocr", "green"],
  reocr: ["pdf_source_reocr", "purple"],
  edit: ["pdf_source_edit", "blue"],
  replace: ["pdf_source_replace", "orange"],
};

const dpiSetting = () => Number(currentSettings().pdf_default_dpi) || 300;

/** The page image to show or recognise: preprocessed when asked and switched on, else the plain render. */
async function pageImagePath(page: { projectId: string; pageIndex: number }, processed: boolean): Promise<string> {
  const options = processed ? activePreprocess(currentSettings().pdf_preprocess) : null;
  if (options) {
    try {
      return (await pdfPreprocessPage({ ...page, options })).path;
    } catch (error) {
      console.error("pdf_preprocess_page failed; using the plain page", error);
    }
  }
  return (await pdfRenderPage({ ...page, dpi: dpiSetting() })).path;
}

async function imageUrl(path: string): Promise<string> {
  const bytes = await readImageFileBytes({ path });
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
}

function Thumb({ projectId, page }: { projectId: string; page: number }) {
  const host = useRef<HTMLSpanElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    const seen = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      pdfThumbnail({ projectId, pageIndex: page })
        .then((image) => imageUrl(image.path))
        .then((u) => (live ? setUrl((made = u)) : URL.revokeObjectURL(u)))
        .catch((error) => console.error("pdf_thumbnail failed", error));
    });
    if (host.current) seen.observe(host.current);
    return () => {
      live = false;
      seen.disconnect();
      if (made) URL.revokeObjectURL(made);
    };
  }, [projectId, page]);
  return <span ref={host} className="pdf-thumb">{url ? <img src={url} alt="" /> : null}</span>;
}

export default function PdfWorkspaceView({ t }: ViewProps) {
  const [projects, setProjects] = useState<PdfProjectListItem[]>([]);
  const [project, setProject] = useState<PdfProject | null>(null);
  const [states, setStates] = useState<Record<string, PdfPageState>>({});
  const [bookmarks, setBookmarks] = useState<PdfBookmark[]>([]);
  const [listMode, setListMode] = useState<"pages" | "bookmarks">("pages");
  const [page, setPage] = useState(0);
  const [preview, setPreview] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [draft, setDraft] = useState<string | null>(null);
  const [versions, setVersions] = useState<PdfPageVersion[] | null>(null);
  const [path, setPath] = useState("");
  const [query, setQuery] = useState("");
  const [replacement, setReplacement] = useState("");
  const [found, setFound] = useState<{ query: string; pages: PdfContextPage[] } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [processedPreview, setProcessedPreview] = useState(false);
  const canProcess = activePreprocess(currentSettings().pdf_preprocess) !== null;
  const generation = useRef(0);
  const projectId = project?.project_id ?? "";

  const refreshList = useCallback(() => {
    pdfListProjects()
      .then(setProjects)
      .catch((error) => {
        console.error("pdf_list_projects failed", error);
        toast({ kind: "error", text: t("pdf_projects_load_failed") });
      });
  }, [t]);
  useEffect(refreshList, [refreshList]);

  const reloadStates = useCallback((id: string, gen: number) => {
    pdfGetPagesState({ projectId: id })
      .then((s) => gen === generation.current && setStates(s))
      .catch((error) => toast({ kind: "error", text: `${t("pdf_page_state_failed")}: ${errorText(error)}` }));
  }, [t]);

  const show = useCallback((next: PdfProject) => {
    const gen = ++generation.current;
    setProject(next);
    setPage(0);
    setStates({});
    setBookmarks([]);
    setFound(null);
    reloadStates(next.project_id, gen);
    pdfGetBookmarks({ projectId: next.project_id })
      .then((b) => gen === generation.current && setBookmarks(b))
      .catch((error) => console.error("pdf_get_bookmarks failed", error));
    if (next.source_warning) {
      const changed = /内容已变化|大小已变化/.test(next.source_warning);
      toast({ kind: "warning", text: `${t(changed ? "pdf_source_changed" : "pdf_source_unavailable")} · ${t("pdf_source_recover")}` });
    }
  }, [reloadStates, t]);

  const importPdf = async () => {
    if (!path.trim()) return;
    setBusy("open");
    try {
      show(await pdfOpen({ path: path.trim() }));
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
    try {
      show(await pdfLoadProject({ projectId: id }));
    } catch (error) {
      toast({ kind: "error", text: t("pdf_open_failed", openFailure(errorText(error)).detail) });
    }
  };

  const remove = async () => {
    const entry = projects.find((p) => p.project_id === projectId);
    if (!entry || busy) return;
    try {
      await pdfDeleteProject({ projectId, storageRevision: entry.storage_revision });
      generation.current += 1;
      setProject(null);
      refreshList();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_project_delete_failed")}: ${errorText(error)}` });
    }
  };

  // The current page's image and saved text, tied to (project, page).
  useEffect(() => {
    if (!projectId) return;
    const gen = generation.current;
    let url: string | null = null;
    let live = true;
    setPreview(null);
    setText(null);
    setDraft(null);
    setVersions(null);
    pageImagePath({ projectId, pageIndex: page }, processedPreview)
      .then((path) => imageUrl(path))
      .then((u) => {
        url = u;
        if (live && gen === generation.current) setPreview(u);
      })
      .catch((error) => toast({ kind: "error", text: `${t("pdf_render_failed")}: ${errorText(error)}` }));
    pdfLoadPageText({ projectId, pageIndex: page })
      .then((saved) => live && gen === generation.current && setText(saved))
      .catch((error) => toast({ kind: "error", text: `${t("pdf_page_text_read_failed")}: ${errorText(error)}` }));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, page, processedPreview, t]);

  const afterWrite = () => {
    const gen = generation.current;
    reloadStates(projectId, gen);
    pdfLoadPageText({ projectId, pageIndex: page }).then((saved) => gen === generation.current && setText(saved)).catch(console.error);
    refreshList();
  };

  const recognise = async () => {
    if (busy || !projectId) return;
    setBusy("ocr");
    const target = { projectId, pageIndex: page };
    try {
      const result = await recogniseImageFile(await pageImagePath(target, true), new AbortController().signal);
      if (states[String(page)]?.status === "done") await pdfSetPageText({ ...target, text: result.text, source: "reocr", promptName: result.promptName });
      else await pdfSavePageText({ ...target, text: result.text, status: "done", promptName: result.promptName });
      toast({ kind: "success", text: t("pdf_reocr_done") });
    } catch (error) {
      await pdfSavePageText({ ...target, text: "", status: "failed", promptName: null }).catch(console.error);
      toast({ kind: "error", text: t("pdf_reocr_failed", page + 1, errorText(error) || t("pdf_page_failed")) });
    } finally {
      setBusy(null);
      afterWrite();
    }
  };

  const saveEdit = async () => {
    if (draft === null) return;
    try {
      await pdfSetPageText({ projectId, pageIndex: page, text: draft, source: "edit", promptName: null });
      setDraft(null);
      toast({ kind: "success", text: t("pdf_edit_saved") });
      afterWrite();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_edit_save_failed")}: ${errorText(error)}` });
    }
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

  const find = async () => {
    if (!query) return;
    try {
      setFound({ query, pages: await pdfFindWithContext({ projectId, query, maxLines: 5 }) });
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_find_failed")}: ${errorText(error)}` });
    }
  };

  const replaceAll = async () => {
    if (!found || found.query !== query || draft !== null) return;
    try {
      const done = await pdfReplaceAll({ projectId, find: query, replace: replacement, pageIndices: null });
      toast({ kind: "success", text: `${t("pdf_replace_done", done.pages_changed, done.total_replaced)} · ${t("pdf_replace_undo_hint")}` });
      setFound(null);
      afterWrite();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_replace_failed")}: ${errorText(error)}` });
    }
  };

  const pageCount = project?.page_count ?? 0;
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
        {project && <Button className="pdf-delete" danger onClick={() => void remove()}>{t("pdf_project_delete")}</Button>}
      </Space>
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
            {listMode === "pages" ? (
              <List
                size="small"
                dataSource={Array.from({ length: pageCount }, (_, i) => i)}
                renderItem={(i) => {
                  const s = states[String(i)];
                  return (
                    <List.Item className={`pdf-page-item${i === page ? " current" : ""}`} data-page={i} onClick={() => setPage(i)}>
                      <Thumb projectId={projectId} page={i} />
                      <span>{t("pdf_page_n", i + 1)}</span>
                      {s?.status === "done" && <Tag color="green">{s.char_count}</Tag>}
                      {s?.status === "failed" && <Tag color="red">{t("pdf_page_failed")}</Tag>}
                      {s?.verified && <Tag className="pdf-verified-tag" color="blue">✓</Tag>}
                      {isSuspect(s) && <Tag color="orange">{t("pdf_suspect")}</Tag>}
                    </List.Item>
                  );
                }}
              />
            ) : bookmarks.length === 0 ? (
              <EmptyView description={t("pdf_no_bookmarks")} />
            ) : (
              <Tree
                className="pdf-bookmarks"
                defaultExpandAll
                treeData={bookmarkTree(bookmarks, (n) => t("pdf_page_n", n)) as never}
                fieldNames={{ title: "title", key: "key", children: "children" }}
                onSelect={(_, info) => setPage((info.node as unknown as { page_index: number }).page_index)}
              />
            )}
          </div>
          <div className="pdf-preview">
            <Space>
              <Button className="pdf-prev" disabled={page === 0} onClick={() => setPage(page - 1)}>‹</Button>
              <span className="pdf-page-label">{`${page + 1} / ${pageCount}`}</span>
              <Button className="pdf-next" disabled={page + 1 >= pageCount} onClick={() => setPage(page + 1)}>›</Button>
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
          </div>
          <div className="pdf-text">
            <Space wrap>
              <Button className="pdf-recognise" loading={busy === "ocr"} onClick={() => void recognise()}>{t("pdf_reocr")}</Button>
              {draft === null ? (
                <Button className="pdf-edit" onClick={() => setDraft(text ?? "")}>{t("pdf_edit")}</Button>
              ) : (
                <>
                  <Button className="pdf-save" type="primary" onClick={() => void saveEdit()}>{t("pdf_edit_save")}</Button>
                  <Button onClick={() => setDraft(null)}>{t("pdf_edit_cancel")}</Button>
                </>
              )}
              <Button className="pdf-verify" onClick={() => void toggleVerified()}>
                {t(state?.verified ? "pdf_unmark_verified" : "pdf_mark_verified")}
              </Button>
              <Button className="pdf-versions" onClick={() => void showVersions()}>{t("pdf_versions")}</Button>
            </Space>
            {draft !== null ? (
              <Input.TextArea className="pdf-draft" autoSize={{ minRows: 8 }} value={draft} onChange={(e) => setDraft(e.target.value)} />
            ) : (
              <pre className="pdf-page-text" data-page={page}>{text ?? ""}</pre>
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
            <div className="pdf-find">
              <Space wrap>
                <Input className="pdf-find-input" placeholder={t("pdf_find_placeholder")} value={query} onChange={(e) => setQuery(e.target.value)} onPressEnter={() => void find()} />
                <Button className="pdf-find-button" onClick={() => void find()}>{t("pdf_find")}</Button>
                <Input className="pdf-replace-input" placeholder={t("pdf_replace_placeholder")} value={replacement} onChange={(e) => setReplacement(e.target.value)} />
                <Button className="pdf-replace-all" disabled={!found || found.query !== query || found.pages.length === 0} onClick={() => void replaceAll()}>
                  {t("pdf_replace_all")}
                </Button>
              </Space>
              {found && (
                <List
                  size="small"
                  className="pdf-find-results"
                  locale={{ emptyText: t("pdf_find_none") }}
                  dataSource={found.pages}
                  renderItem={(hit) => (
                    <List.Item className="pdf-find-result" data-page={hit.page_index} data-count={hit.total_count} onClick={() => setPage(hit.page_index)}>
                      <div>
                        <strong>{t("pdf_page_n", hit.page_index + 1)}</strong> <Tag>{hit.total_count}</Tag>
                        {hit.lines.map((line) => (
                          <div key={line.line_number} className="pdf-find-line">
                            {highlightParts(line.text, line.ranges).map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
                          </div>
                        ))}
                      </div>
                    </List.Item>
                  )}
                />
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
