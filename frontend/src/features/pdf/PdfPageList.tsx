// The project's page list: one row per page with its thumbnail and state, drawn only for the
// rows in view, chosen by checkbox, shift-click or a drag, with each row's context menu.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { Checkbox, Dropdown, Empty, Tag } from "antd";
import type { MenuProps } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { readImageFileBytes } from "../../desktop/api";
import { dragSelection, useDragSelection } from "../../record-lists";
import { pdfThumbnail, type PdfPageState } from "./api";
import { isSuspect, scrollToShow, SUSPECT_CHARS, visibleRows } from "./pdfRules";
import { ThumbCache } from "./thumbCache";

const thumbs = new ThumbCache();
/** Forgets every thumbnail: another project is shown. */
export const clearThumbs = () => thumbs.clear();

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
function useViewport(scroller: RefObject<HTMLElement | null>, rowHeight: number): { top: number; height: number } {
  const [viewport, setViewport] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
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
  }, [scroller, rowHeight]);
  return viewport;
}

export interface PdfPageListProps {
  t: Translator;
  projectId: string;
  /** The pages the filter shows, in order. */
  pages: number[];
  page: number;
  states: Record<string, PdfPageState>;
  textLayers: Record<string, { char_count: number }>;
  /** The page a running batch recognises now. */
  processing: number | null;
  onlySuspect: boolean;
  checked: Set<number>;
  setChecked: (pages: Set<number>) => void;
  onCheck: (page: number, on: boolean, shift: boolean) => void;
  menuOf: (page: number) => MenuProps;
  goTo: (page: number) => void;
}

export function PdfPageList(props: PdfPageListProps) {
  const { t, projectId, pages, page, states, textLayers, checked } = props;
  const n = (v: number) => v.toLocaleString();
  const pageList = useRef<HTMLDivElement>(null);
  const viewport = useViewport(pageList, PAGE_ROW_HEIGHT);
  const rows = visibleRows(viewport.top, viewport.height, PAGE_ROW_HEIGHT, pages.length);
  const pageOrder = () => pages.map(String);
  const dragBase = useRef<Set<string>>(new Set());
  const drag = useDragSelection({
    enabled: true,
    scroller: pageList,
    cardSelector: ".pdf-page-item",
    keyOf: (row) => row.dataset.page,
    order: pageOrder,
    begin: () => (dragBase.current = new Set([...checked].map(String))),
    // Checked pages that the filter hides stay checked, as with the other ways of choosing.
    apply: (from, to) => props.setChecked(new Set([...dragSelection(pageOrder(), dragBase.current, from, to, true)].map(Number))),
  });
  // Paging, bookmarks and a followed batch bring the current page's row into view.
  useEffect(() => {
    const el = pageList.current;
    const at = pages.indexOf(page);
    if (!el || at < 0) return;
    const top = scrollToShow(at, el.scrollTop, el.clientHeight, PAGE_ROW_HEIGHT);
    if (top !== null) el.scrollTop = top;
  }, [page]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div className="pdf-page-list" ref={pageList} data-rows={pages.length} onPointerDown={drag.onPointerDown}>
      {pages.length === 0 ? (
        <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={props.onlySuspect ? t("pdf_no_suspect", SUSPECT_CHARS) : undefined} />
      ) : (
        <div className="pdf-page-rows" style={{ height: pages.length * PAGE_ROW_HEIGHT }}>
          {pages.slice(rows.from, rows.to).map((i, k) => {
            const s = states[String(i)];
            return (
              <Dropdown key={i} trigger={["contextMenu"]} menu={props.menuOf(i)}>
                <div
                  className={`pdf-page-item${i === page ? " current" : ""}`}
                  style={{ top: (rows.from + k) * PAGE_ROW_HEIGHT, height: PAGE_ROW_HEIGHT }}
                  data-page={i}
                  onClick={() => !drag.takeSwallowedClick() && props.goTo(i)}
                >
                  <Checkbox
                    className="pdf-page-check"
                    checked={checked.has(i)}
                    onClick={(e) => e.stopPropagation()}
                    onChange={(e) => props.onCheck(i, e.target.checked, (e.nativeEvent as MouseEvent).shiftKey)}
                  />
                  <Thumb projectId={projectId} page={i} />
                  <span>{t("pdf_page_n", i + 1)}</span>
                  {s?.status === "done" && <Tag color="green">{t("pdf_char_count", n(s.char_count))}</Tag>}
                  {s?.status === "failed" && <Tag color="red">{t("pdf_page_failed")}</Tag>}
                  {textLayers[String(i)] && s?.status !== "done" && <Tag className="pdf-text-layer-tag" color="cyan">{t("pdf_text_layer")}</Tag>}
                  {props.processing === i && <Tag color="processing">{t("pdf_status_processing")}</Tag>}
                  {s?.verified && <Tag className="pdf-verified-tag" color="blue">✓</Tag>}
                  {isSuspect(s) && <Tag className="pdf-suspect-tag" color="orange">{t("pdf_suspect")}</Tag>}
                </div>
              </Dropdown>
            );
          })}
        </div>
      )}
    </div>
  );
}
