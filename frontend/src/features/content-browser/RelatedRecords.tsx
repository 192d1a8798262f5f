// Records related to the open one (same group, shared tags, same app nearby in time, same file or
// PDF), shown under it in sections, with each reason's full list page by page in a dialog. A
// failure here never blocks the record's own view.
import { Alert, Button, Empty, Modal, Spin } from "antd";
import { useCallback, useEffect, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { isConcealed } from "./RecordCard";
import { useContentRevision } from "../../record-lists/contentRevision";
import { queryRelatedRecords, type ContentQuery, type RelatedQuery, recordLabel, typeLabel, type ContentItem, type ContentReference, isRelatedAnswer, RELATED_PAGE_ROWS, RELATED_TITLE, relatedSections, type RelatedReason, type RelatedRow } from "../../records";

async function fetchRelated(reference: ContentReference, query: RelatedQuery, reason: RelatedReason | null, offset: number) {
  const answer = await queryRelatedRecords({ reference, query, reason, offset });
  if (!isRelatedAnswer(answer)) throw new Error("related_invalid_response");
  return answer;
}

function joiner(): string {
  return (document.documentElement.lang || "zh").toLowerCase().startsWith("zh") ? "、" : ", ";
}

type Open = (item: ContentItem) => void;

function RelatedLine({ t, item, also, onOpen }: { t: Translator; item: ContentItem; also: RelatedReason[]; onOpen: Open }) {
  const hidden = isConcealed(item);
  return (
    <button type="button" className="related-row" data-related-kind={item.reference.kind} data-related-id={item.reference.id}
      onClick={() => onOpen(item)}>
      <span className="related-row-kind">{t(typeLabel(item))}</span>
      <span className="related-row-text">{hidden ? t("privacy_content_hidden") : recordLabel(item, 200)}</span>
      {also.length > 0 && <span className="related-row-also">{t("related_also", also.map((r) => t(RELATED_TITLE[r])).join(joiner()))}</span>}
    </button>
  );
}

function RelatedAll(props: { t: Translator; reference: ContentReference; query: RelatedQuery; reason: RelatedReason; onOpen: Open; onClose: () => void }) {
  const { t, reference, query, reason } = props;
  const [offset, setOffset] = useState(0);
  const [rows, setRows] = useState<RelatedRow[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  useEffect(() => {
    let live = true;
    setFailed(false);
    fetchRelated(reference, query, reason, offset).then(
      (answer) => live && setRows(answer),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [reference.kind, reference.id, reason, offset, retry]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Modal open width={680} title={t(RELATED_TITLE[reason])} onCancel={props.onClose} wrapClassName="related-all-dialog"
      footer={[
        <Button key="previous" className="related-previous" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - RELATED_PAGE_ROWS))}>{t("related_previous")}</Button>,
        <Button key="next" className="related-next" disabled={!rows || rows.length <= RELATED_PAGE_ROWS} onClick={() => setOffset(offset + RELATED_PAGE_ROWS)}>{t("related_next")}</Button>,
      ]}>
      {failed && <Alert type="warning" showIcon title={t("related_error")} action={<Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button>} />}
      {!rows && !failed && <Spin size="small" />}
      {rows && rows.length === 0 && <Empty description={t("related_empty")} />}
      {rows && rows.slice(0, RELATED_PAGE_ROWS).map((row) => (
        <RelatedLine key={`${row.item.reference.kind}:${row.item.reference.id}`} t={t} item={row.item} also={[]} onOpen={props.onOpen} />
      ))}
    </Modal>
  );
}

export function RelatedRecords({ t, item, query, onOpen }: { t: Translator; item: ContentItem; query: ContentQuery | null; onOpen: Open }) {
  const revision = useContentRevision();
  const [rows, setRows] = useState<RelatedRow[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  const [all, setAll] = useState<RelatedReason | null>(null);
  const reference = item.reference;
  // The list's filters, from its start.
  const related: RelatedQuery = query ? { ...query, cursor: null } : { scope: "all" };
  const load = useCallback(() => setRetry((n) => n + 1), []);
  useEffect(() => {
    let live = true;
    setFailed(false);
    fetchRelated(reference, related, null, 0).then(
      (answer) => live && setRows(answer),
      () => {
        if (!live) return;
        setRows(null);
        setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [reference.kind, reference.id, revision, retry, JSON.stringify(related)]); // eslint-disable-line react-hooks/exhaustive-deps

  const sections = rows ? relatedSections(rows) : [];
  if (!failed && sections.length === 0) return null;
  return (
    <section className="related-records" aria-label={t("related_title")}>
      <div className="related-title">{t("related_title")}</div>
      {failed && <Alert type="warning" showIcon title={t("related_error")} action={<Button size="small" onClick={load}>{t("retry")}</Button>} />}
      {sections.map((section) => (
        <div key={section.reason} className="related-section" data-related-reason={section.reason}>
          <div className="related-section-head">
            <span>{t(RELATED_TITLE[section.reason])}</span>
            {section.hasMore && <Button size="small" type="link" className="related-show-all" onClick={() => setAll(section.reason)}>{t("related_all")}</Button>}
          </div>
          {section.allListedAbove && <div className="related-listed">{t("related_listed")}</div>}
          {section.rows.map((row) => (
            <RelatedLine key={`${row.item.reference.kind}:${row.item.reference.id}`} t={t} item={row.item} also={row.also} onOpen={onOpen} />
          ))}
        </div>
      ))}
      {all && <RelatedAll t={t} reference={reference} query={related} reason={all} onOpen={onOpen} onClose={() => setAll(null)} />}
    </section>
  );
}
