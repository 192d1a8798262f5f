// The PDF workspace's commands: projects, page images, page texts with versions and marks,
// bookmarks, and search and replace over page texts. Replies keep the back end's snake_case.
import { command } from "../../ipc";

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
export const pdfSavePageText = command<Page & { text: string; status: "done" | "failed"; promptName: string | null }, null>("pdf_save_page_text");
export const pdfSetPageText = command<Page & { text: string; source: "reocr" | "edit"; promptName: string | null }, null>("pdf_set_page_text");
export const pdfSetPageVerified = command<Page & { verified: boolean }, null>("pdf_set_page_verified");
export const pdfGetPageVersions = command<Page, PdfPageVersion[]>("pdf_get_page_versions");
export const pdfRestorePageVersion = command<Page & { versionId: string }, null>("pdf_restore_page_version");
export const pdfFindWithContext = command<{ projectId: string; query: string; maxLines: number }, PdfContextPage[]>("pdf_find_with_context");
export const pdfReplaceAll = command<
  { projectId: string; find: string; replace: string; pageIndices: number[] | null },
  { pages_changed: number; total_replaced: number }
>("pdf_replace_all");
