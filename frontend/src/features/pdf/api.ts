// The PDF workspace's commands: projects, page images, page texts with versions and marks,
// bookmarks, and search and replace over page texts. Replies keep the back end's snake_case.
import { command, shellDialog, type Channel } from "../../ipc";

export interface PdfProject {
  project_id: string;
  page_count: number;
  title: string | null;
  source_path?: string;
  source_warning?: string | null;
  has_bookmarks?: boolean;
}
export interface PdfProjectListItem {
  project_id: string;
  title: string | null;
  source_path: string;
  page_count: number;
  created_at: number;
  done_count: number;
  storage_revision: number;
}
export interface PdfPageState {
  status: "done" | "failed" | string;
  char_count: number;
  prompt_name: string | null;
  updated_at: number;
  verified: boolean;
  has_text?: boolean;
}
export interface PdfPageImage {
  path: string;
  width: number;
  height: number;
}
export interface PdfBookmark {
  title: string;
  page_index: number;
  level: number;
}
export interface PdfPageVersion {
  id: string;
  text: string;
  prompt_name: string | null;
  source: string;
  timestamp: number;
  is_current: boolean;
}
export interface PdfContextLine {
  line_number: number;
  text: string;
  ranges: Array<[number, number]>;
}
export interface PdfContextPage {
  page_index: number;
  total_count: number;
  lines: PdfContextLine[];
}
type Page = { projectId: string; pageIndex: number };

export const pdfListProjects = command<void, PdfProjectListItem[]>("pdf_list_projects");
export const pdfOpen = command<{ path: string }, PdfProject>("pdf_open");
export const pdfLoadProject = command<{ projectId: string }, PdfProject>("pdf_load_project");
export const pdfDeleteProject = command<{ projectId: string; storageRevision: number }, { deleted: boolean }>("pdf_delete_project");
export const pdfGetPagesState = command<{ projectId: string }, Record<string, PdfPageState>>("pdf_get_pages_state");
/** Pages whose PDF carries a text layer of its own, keyed by page index, with its length. */
export const pdfGetTextLayerPages = command<{ projectId: string }, Record<string, { char_count: number }>>("pdf_get_text_layer_pages");
export const pdfLoadTextLayer = command<Page, string>("pdf_load_text_layer");
export const pdfGetBookmarks = command<{ projectId: string }, PdfBookmark[]>("pdf_get_bookmarks");
export const pdfRenderPage = command<Page & { dpi: number | null }, PdfPageImage>("pdf_render_page");
export const pdfThumbnail = command<Page, PdfPageImage>("pdf_thumbnail");
export interface PreprocessOptions {
  grayscale: boolean;
  binarize: boolean;
  adaptive_threshold: boolean;
  denoise: boolean;
  contrast: boolean;
}
export const pdfPreprocessPage = command<Page & { options: PreprocessOptions }, PdfPageImage>("pdf_preprocess_page");
export const pdfLoadPageText = command<Page, string | null>("pdf_load_page_text");
/** The page's text with the version it is: an edit names that version when it is saved. */
export const pdfLoadPageTextVersion = command<Page, { text: string | null; version_id: string | null }>("pdf_load_page_text_version");
/** The lines a recognition read with their boxes, in the pixels of the page image it read. */
export interface PdfPageLayout {
  width: number;
  height: number;
  lines: Array<{ text: string; box: [number, number, number, number] }>;
}
export const pdfSavePageText = command<
  Page & { text: string; status: "done" | "failed"; promptName: string | null; layout?: PdfPageLayout | null },
  null
>("pdf_save_page_text");
/** `baseVersionId`: the version an edit was made from ("" for none); a page changed since refuses the save. */
export const pdfSetPageText = command<
  Page & { text: string; source: "reocr" | "edit"; promptName: string | null; baseVersionId?: string; layout?: PdfPageLayout | null },
  null
>("pdf_set_page_text");
/** The refusal of a save whose page has another text by now. */
export const STALE_PAGE_TEXT = "PDF_PAGE_TEXT_STALE";
export const pdfSetPageVerified = command<Page & { verified: boolean }, null>("pdf_set_page_verified");
export const pdfGetPageVersions = command<Page, PdfPageVersion[]>("pdf_get_page_versions");
export const pdfRestorePageVersion = command<Page & { versionId: string }, null>("pdf_restore_page_version");
export const pdfFindWithContext = command<{ projectId: string; query: string; maxLines: number }, PdfContextPage[]>("pdf_find_with_context");
export const pdfReplaceAll = command<
  { projectId: string; find: string; replace: string; pageIndices: number[] | null },
  { pages_changed: number; total_replaced: number }
>("pdf_replace_all");

export interface PdfExportOptions {
  format: "txt" | "md" | "pdf_text" | "pdf_searchable";
  out_path: string;
  range: "all" | "verified" | "custom";
  custom_pages?: number[];
  page_number: "none" | "visible";
  page_start: number;
  roman_prefix: number;
  bookmarks: boolean;
  title: string | null;
  author: string | null;
  image_dpi: number | null;
}
export interface PdfExportProgress {
  current: number;
  total: number;
}
export const pdfExport = command<{ requestId: string; projectId: string; options: PdfExportOptions; onProgress: Channel<PdfExportProgress> }, string>("pdf_export");
export const pdfExportCancel = command<{ requestId: string }, null>("pdf_export_cancel");
export { openFolder } from "../../desktop/api";

/** The shell's save dialog for an export file; null when it was dismissed. */
export function chooseExportPath(title: string, defaultName: string, filter: { name: string; extension: string }): Promise<string | null> {
  return shellDialog.save({ title, defaultName, filters: [{ name: filter.name, extensions: [filter.extension] }] });
}

/** The shell's open dialog for one PDF file; null when it was dismissed. */
export function choosePdfFile(title: string): Promise<string | null> {
  return shellDialog.open({ title, filters: [{ name: "PDF", extensions: ["pdf"] }] });
}
