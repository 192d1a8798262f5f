// The filters the archive and favorites browsers share: a search applied 250 ms after typing
// stops, a day range with optional presets, and a tag filter for the list's scope.
import { DatePicker, Input } from "antd";
import dayjs from "dayjs";
import { useEffect, useState } from "react";
import type { MessageKey, Translator } from "../i18n/catalogue";
import { TagFilter } from "../record-tags";
import type { DayRange } from "./archiveBounds";
import type { RecordKind } from "../records";

export interface RecordFilterState {
  text: string;
  setText: (text: string) => void;
  /** The typed text once typing paused for 250 ms. */
  search: string;
  range: DayRange | null;
  setRange: (range: DayRange | null) => void;
  tagIds: string[];
  setTagIds: (ids: string[]) => void;
  reset: () => void;
}

export function useRecordFilters(): RecordFilterState {
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  const [range, setRange] = useState<DayRange | null>(null);
  const [tagIds, setTagIds] = useState<string[]>([]);
  useEffect(() => {
    const timer = setTimeout(() => setSearch(text.trim()), 250);
    return () => clearTimeout(timer);
  }, [text]);
  const reset = () => {
    setText("");
    setRange(null);
    setTagIds([]);
  };
  return { text, setText, search, range, setRange, tagIds, setTagIds, reset };
}

const toPicker = (range: DayRange): [dayjs.Dayjs, dayjs.Dayjs] => [dayjs(range.start), dayjs(range.end)];

export function RecordFilters(props: {
  t: Translator;
  className: string;
  filters: RecordFilterState;
  rangeLabel: MessageKey;
  presets?: Array<{ label: string; value: DayRange }>;
  scope: { kind: RecordKind; scope: string };
}) {
  const { t, className, filters } = props;
  return (
    <>
      <Input.Search className={`${className}-search`} allowClear placeholder={t("favorites_search_placeholder")} value={filters.text} onChange={(event) => filters.setText(event.target.value)} />
      <DatePicker.RangePicker
        className={`${className}-range`}
        aria-label={t(props.rangeLabel)}
        value={filters.range ? toPicker(filters.range) : null}
        presets={props.presets?.map((p) => ({ label: p.label, value: toPicker(p.value) }))}
        allowClear
        onChange={(dates) => filters.setRange(dates?.[0] && dates[1] ? { start: dates[0].toDate(), end: dates[1].toDate() } : null)}
      />
      <TagFilter t={t} value={filters.tagIds} onChange={filters.setTagIds} scope={props.scope} />
    </>
  );
}
