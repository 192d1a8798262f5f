// Find and replace across the project's pages: the pages with matches and a few of their lines,
// and replacing on every page found or on the pages kept ticked.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button, Checkbox, Input, List, Space, Tag } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { pdfFindWithContext, pdfReplaceAll, type PdfContextPage, type PdfProject } from "./api";
import { highlightParts } from "./pdfRules";

export interface PdfFindPanelProps {
  t: Translator;
  /** A new project object (another project, or the same one opened again) forgets what was found. */
  project: PdfProject;
  /** While a page's text is being edited nothing is replaced. */
  editing: boolean;
  goTo: (page: number) => void;
  afterWrite: () => void;
}

export function PdfFindPanel({ t, project, editing, goTo, afterWrite }: PdfFindPanelProps) {
  const projectId = project.project_id;
  const [query, setQuery] = useState("");
  const [replacement, setReplacement] = useState("");
  const [found, setFound] = useState<{ query: string; pages: PdfContextPage[] } | null>(null);
  const [replacePages, setReplacePages] = useState<Set<number>>(new Set());
  useEffect(() => setFound(null), [project]);
  const n = (v: number) => v.toLocaleString();
  const pagesText = (v: number) => t("pdf_count_pages", n(v));
  const matchesText = (v: number) => t("pdf_count_matches", n(v));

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

  return (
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
  );
}
