// The filters the archive and favorites browsers share: a search applied 250 ms after typing
// stops, a day range with optional presets, and a tag filter for the list's scope.
import { DatePicker, Input } from "antd";
import dayjs from "dayjs";
import { useEffect, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { TagFilter } from "../tags";
import type { DayRange } from "./archiveBounds";

/** The typed text and the search it settles into. */
export function useSettledSearch(): { text: string; setText: (text: string) => void; search: string } {
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setSearch(text.trim()), 250);
    return () => clearTimeout(timer);
  }, [text]);
  return { text, setText, search };
}

const toPicker = (range: DayRange): [dayjs.Dayjs, dayjs.Dayjs] => [dayjs(range.start), dayjs(range.end)];

export function RecordFilters(props: {
  t: Translator;
  className: string;
  text: string;
  onText: (text: string) => void;
  range: DayRange | null;
  onRange: (range: DayRange | null) => void;
  rangeLabel: MessageKey;
  presets?: Array<{ label: string; value: DayRange }>;
  tagIds: string[];
  onTagIds: (ids: string[]) => void;
  scope: { kind: "ocr" | "paste" | "path_ref"; scope: string };
}) {
  const { t, className } = props;
  return (
    <>
      <Input.Search className={`${className}-search`} allowClear placeholder={t("favorites_search_placeholder")} value={props.text} onChange={(event) => props.onText(event.target.value)} />
      <DatePicker.RangePicker
        className={`${className}-range`}
        aria-label={t(props.rangeLabel)}
        value={props.range ? toPicker(props.range) : null}
        presets={props.presets?.map((p) => ({ label: p.label, value: toPicker(p.value) }))}
        allowClear
        onChange={(dates) => props.onRange(dates?.[0] && dates[1] ? { start: dates[0].toDate(), end: dates[1].toDate() } : null)}
      />
      <TagFilter t={t} value={props.tagIds} onChange={props.onTagIds} scope={props.scope} />
    </>
  );
}
