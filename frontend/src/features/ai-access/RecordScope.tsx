// The record side of the AI access panel's data scope: how many records each workspace lets
// through under the saved record filter, the reference-folder choice, the date range and the
// record properties. Counts are read again whenever the filter or the records change; only
// the newest answer counts, and a failed read keeps the previous numbers on show.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Checkbox, Input, Radio, Slider, Space, Spin, Typography } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { SYSTEM_TAGS, isSystemTag, tagDisplayName, useTagStore, requestTags, retryTags } from "../../record-tags";
import { getAiRecordCounts, type AiAccessSettings } from "./api";
import {
  COUNTED,
  MAX_EXCLUDED_TAGS,
  RECEIVED_FOLDER,
  SYNC_ONLY,
  countInRange,
  curvePoints,
  dailyTotals,
  displayedExclusions,
  exclusionsAfterPicker,
  storedExclusions,
  tagLimitProblem,
  excludedFoldersAfter,
  folderPartial,
  folderSelected,
  parseRecordCounts,
  positionsOf,
  presetWindow,
  rangeDays,
  rangeLabel,
  windowOf,
  type CountedWorkspace,
  type RecordCounts,
} from "./scopeRules";

export type RecordFilter = {
  privateRecords: "exclude" | "redact";
  excludeFavorites: boolean;
  excludeGrouped: boolean;
  excludeArchived: boolean;
  excludedTagIds: string[];
  excludedReferenceFolders: string[];
  fromMs: number | null;
  toMs: number | null;
};

export interface CountsState {
  counts: RecordCounts | null;
  previous: RecordCounts | null;
  loading: boolean;
  failed: boolean;
  reload: () => void;
}

// The window events after which what the filter lets through may differ: records deleted or
// changed, pins, clean-ups, groups, LAN history, AI changes, favourites and the tag catalogue.
const RECOUNT_EVENTS = [
  "focus",
  "tessmark:history-data-changed",
  "tessmark:record-pins-changed",
  "tessmark:clipboard-collection-cleaned",
  "tessmark:history-availability-changed",
  "tessmark:image-group-records-changed",
  "tessmark:lan-sync-history-changed",
  "tessmark:ai-workspace-changed",
  "tessmark:paste-favorite-changed",
  "tessmark:path-favorite-changed",
  "tessmark:tags-changed",
];

/** The counts under the saved filter, read while `active` and again on every change. */
export function useRecordCounts(filterKey: string, active: boolean): CountsState {
  const [counts, setCounts] = useState<RecordCounts | null>(null);
  const [previous, setPrevious] = useState<RecordCounts | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef(0);
  const current = useRef<RecordCounts | null>(null);
  const reload = useCallback(() => {
    const id = ++latest.current;
    setLoading(true);
    if (current.current) setPrevious(current.current);
    current.current = null;
    setCounts(null);
    getAiRecordCounts().then(
      (answer) => {
        if (id !== latest.current) return;
        const parsed = parseRecordCounts(answer);
        setLoading(false);
        setFailed(parsed === null);
        current.current = parsed;
        setCounts(parsed);
      },
      () => {
        if (id !== latest.current) return;
        setLoading(false);
        setFailed(true);
      },
    );
  }, []);
  useEffect(() => {
    if (active) reload();
  }, [active, filterKey, reload]);
  useEffect(() => {
    if (!active) return;
    for (const name of RECOUNT_EVENTS) window.addEventListener(name, reload);
    return () => {
      for (const name of RECOUNT_EVENTS) window.removeEventListener(name, reload);
    };
  }, [active, reload]);
  return { counts, previous, loading, failed, reload };
}

/** A catalogue text with a number: filled in where the text has a place for it, else after it. */
function withNumber(t: Translator, key: MessageKey, n: number | string): string {
  return t(key).includes("{0}") ? t(key, n) : `${t(key)} ${n}`;
}

export function CountLine({ t, workspace, state, preview }: {
  t: Translator;
  workspace: CountedWorkspace;
  state: CountsState;
  preview: [string, string] | null;
}) {
  const shown = state.counts ?? state.previous;
  let text: string;
  let title: string | undefined;
  if (shown && preview) {
    const n = countInRange(shown.timeline[workspace], preview[0], preview[1]).toLocaleString();
    text = withNumber(t, "ai_record_counts_match", n);
    title = withNumber(t, "ai_record_counts_preview", n);
  } else if (state.counts) {
    text = withNumber(t, "ai_record_counts_match", state.counts[workspace].toLocaleString());
  } else if (state.failed && !state.loading) {
    text = t("ai_record_counts_unavailable");
  } else if (state.previous) {
    const n = state.previous[workspace].toLocaleString();
    text = withNumber(t, "ai_record_counts_match", n);
    title = withNumber(t, "ai_record_counts_previous", n);
  } else {
    text = t("ai_record_counts_loading");
  }
  return (
    <Typography.Text type="secondary" data-testid={`ai-count-${workspace}`} title={title} role="status" aria-label={title ?? text}>
      {text}
    </Typography.Text>
  );
}

function folderLabel(t: Translator, path: string): string {
  if (path === RECEIVED_FOLDER) return t("ai_reference_folders_received");
  if (path === "") return t("ai_reference_folders_unknown");
  return path;
}

/** The references card's folder choice; saving sends the record filter with the new exclusions. */
export function FolderPicker({ t, state, filter, disabled, onSave }: {
  t: Translator;
  state: CountsState;
  filter: RecordFilter;
  disabled: boolean;
  onSave: (excluded: string[]) => Promise<boolean>;
}) {
  const [failed, setFailed] = useState(false);
  const shown = state.counts ?? state.previous;
  if (state.failed && !state.loading && !shown)
    return (
      <div data-testid="ai-folders">
        <Typography.Text type="danger">{t("ai_reference_folders_error")}</Typography.Text>{" "}
        <Button size="small" onClick={state.reload}>{t("retry")}</Button>
      </div>
    );
  if (!shown) return <Spin size="small" tip={t("ai_reference_folders_loading")}><div style={{ minHeight: 24 }} /></Spin>;
  const folders = shown.referenceFolders;
  if (folders.length === 0) return null;
  const excluded = filter.excludedReferenceFolders;
  const selected = folders.filter((f) => folderSelected(f, excluded));
  const partial = folders.filter((f) => folderPartial(f, excluded));
  const summary = [
    selected.length === folders.length
      ? t("ai_reference_folders_all")
      : selected.length === 0
        ? t("ai_reference_folders_none")
        : `${t("ai_reference_folders_selected")} ${selected.length} / ${folders.length}`,
    ...(partial.length > 0 ? [withNumber(t, "ai_reference_folders_partial_count", partial.length)] : []),
  ].join(" · ");
  const toggle = async (path: string, on: boolean) => {
    const next = new Set(selected.map((f) => f.path));
    if (on) next.add(path);
    else next.delete(path);
    setFailed(!(await onSave(excludedFoldersAfter(folders, excluded, next))));
  };
  return (
    <div data-testid="ai-folders">
      <Typography.Text strong>{t("ai_reference_folders")}</Typography.Text>
      <div><Typography.Text type="secondary" data-testid="ai-folders-summary">{summary}</Typography.Text></div>
      {folders.map((f) => (
        <div key={f.path}>
          <Checkbox data-folder={f.path} checked={folderSelected(f, excluded)} indeterminate={folderPartial(f, excluded)}
            disabled={disabled} onChange={(e) => void toggle(f.path, e.target.checked)}>
            {folderLabel(t, f.path)} <Typography.Text type="secondary">{f.count.toLocaleString()}</Typography.Text>
            {folderPartial(f, excluded) && <Typography.Text type="warning"> {t("ai_reference_folders_partial")}</Typography.Text>}
          </Checkbox>
        </div>
      ))}
      {failed && <Typography.Text type="danger">{t("ai_workspace_save_error")}</Typography.Text>}
    </div>
  );
}

/** Step 2: the date range over the enabled workspaces' days, and the record properties. */
export function RecordFilterSection({ t, state, filter, enabled, disabled, onPreview, onSave }: {
  t: Translator;
  state: CountsState;
  filter: RecordFilter;
  enabled: CountedWorkspace[];
  disabled: boolean;
  onPreview: (range: [string, string] | null) => void;
  onSave: (filter: RecordFilter) => Promise<boolean>;
}) {
  const [drag, setDrag] = useState<[number, number] | null>(null);
  const [failed, setFailed] = useState(false);
  // Escape during a drag drops the preview, and the drag's end then saves nothing.
  const cancelled = useRef(false);
  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      cancelled.current = true;
      setDrag(null);
      onPreview(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [dragging, onPreview]);
  const shown = state.counts ?? state.previous;
  const days = shown ? rangeDays(shown, enabled) : [];
  const save = async (next: RecordFilter) => setFailed(!(await onSave(next)));

  let range: React.ReactNode;
  if (enabled.length === 0) range = <Typography.Text type="secondary">{t("ai_record_range_no_workspace")}</Typography.Text>;
  else if (!shown && state.failed && !state.loading)
    range = (
      <Space>
        <Typography.Text type="danger">{t("ai_record_range_error")}</Typography.Text>
        <Button size="small" onClick={state.reload}>{t("retry")}</Button>
      </Space>
    );
  else if (!shown) range = <Typography.Text type="secondary">{t("ai_record_range_loading")}</Typography.Text>;
  else if (days.length === 0) range = <Typography.Text type="secondary">{t("ai_record_range_empty")}</Typography.Text>;
  else {
    const stored = positionsOf(days, filter.fromMs, filter.toMs);
    const [first, last] = drag ?? stored;
    range = (
      <div data-testid="ai-date-range">
        <svg width={300} height={40} role="img" aria-label={t("ai_record_filter_range")} data-testid="ai-date-curve">
          <polyline fill="none" stroke="currentColor" strokeWidth={1.5}
            points={curvePoints(dailyTotals(shown, enabled, days), 300, 40)} />
        </svg>
        <Slider range min={0} max={Math.max(days.length - 1, 0)} value={[first, last]} disabled={disabled || days.length < 2}
          tooltip={{ formatter: (i) => (i === undefined ? "" : days[i]) }}
          onChange={(v) => {
            if (cancelled.current) return;
            const next = v as [number, number];
            setDrag(next);
            onPreview([days[next[0]], days[next[1]]]);
          }}
          onChangeComplete={(v) => {
            const [a, b] = v as [number, number];
            setDrag(null);
            onPreview(null);
            if (cancelled.current) {
              cancelled.current = false;
              return;
            }
            void save({ ...filter, ...windowOf(days, a, b) });
          }} />
        <Space wrap>
          <Typography.Text data-testid="ai-date-label">{rangeLabel(days[first], days[last])}</Typography.Text>
          <Typography.Text type="secondary">{`${t("ai_record_range_days")} ${last - first + 1} / ${days.length}`}</Typography.Text>
        </Space>
      </div>
    );
  }

  return (
    <div className="ai-access-record-filter" data-testid="ai-record-filter">
      <Typography.Title level={5}>{t("ai_record_filter_title")}</Typography.Title>
      {range}
      {enabled.length > 0 && (
        <Space wrap>
          <Button size="small" data-preset="today" disabled={disabled}
            onClick={() => void save({ ...filter, ...presetWindow("today") })}>{t("ai_history_date_today")}</Button>
          <Button size="small" data-preset="week" disabled={disabled}
            onClick={() => void save({ ...filter, ...presetWindow("week") })}>{t("ai_history_date_week")}</Button>
          <Button size="small" data-preset="all" disabled={disabled || (filter.fromMs === null && filter.toMs === null)}
            onClick={() => void save({ ...filter, fromMs: null, toMs: null })}>{t("ai_history_date_all")}</Button>
        </Space>
      )}
      <div>
        <Typography.Text strong>{t("ai_record_filter_properties")}</Typography.Text>
        <div>
          <Checkbox data-filter="excludeFavorites" checked={filter.excludeFavorites} disabled={disabled}
            onChange={(e) => void save({ ...filter, excludeFavorites: e.target.checked })}>
            {t("ai_record_filter_excludeFavorites")}
          </Checkbox>
          <Checkbox data-filter="excludeArchived" checked={filter.excludeArchived} disabled={disabled}
            onChange={(e) => void save({ ...filter, excludeArchived: e.target.checked })}>
            {t("ai_record_filter_excludeArchived")}
          </Checkbox>
        </div>
      </div>
      <div>
        <Typography.Text strong>{t("ai_private_records")}</Typography.Text>
        <Radio.Group value={filter.privateRecords} disabled={disabled}
          onChange={(e) => void save({ ...filter, privateRecords: e.target.value })}>
          <Radio value="exclude" data-private="exclude" title={t("ai_private_exclude_hint")}>{t("ai_private_exclude")}</Radio>
          <Radio value="redact" data-private="redact" title={t("ai_private_redact_hint")}>{t("ai_private_redact")}</Radio>
        </Radio.Group>
      </div>
      <TagPickers t={t} filter={filter} disabled={disabled} onSave={onSave} />
      {failed && <Alert type="error" showIcon message={t("ai_record_filter_save_failed")} />}
    </div>
  );
}

export const countedOf = (p: AiAccessSettings["permissions"]): CountedWorkspace[] => COUNTED.filter((k) => p[k]);

// System tags the pickers never offer: the private tag follows the privacy choice, and a
// changed file is no property of what an agent may see.
const NOT_OFFERED = new Set(["system:private", "system:file-changed", SYNC_ONLY]);

function TagPickerBox({ t, title, allLabel, tags, displayed, disabled, onSave }: {
  t: Translator;
  title: string;
  allLabel: string;
  tags: { id: string; name: string }[];
  displayed: string[];
  disabled: boolean;
  onSave: (ticked: Set<string>, dropAll: boolean) => void;
}) {
  const [search, setSearch] = useState("");
  const ticked = tags.filter((tag) => !displayed.includes(tag.id));
  const all = ticked.length === tags.length;
  const summary = all ? allLabel : `${t("ai_record_filter_selected_tags")} ${ticked.length} / ${tags.length}`;
  const shown = tags.filter((tag) => tag.name.toLocaleLowerCase().includes(search.trim().toLocaleLowerCase()));
  const tickedIds = new Set(ticked.map((tag) => tag.id));
  return (
    <div className="ai-access-tag-picker" data-tag-picker={title}>
      <Typography.Text strong>{title}</Typography.Text>{" "}
      <Typography.Text type="secondary" data-tag-summary>{summary}</Typography.Text>
      <Input size="small" allowClear placeholder={t("ai_record_filter_tags")} value={search} onChange={(e) => setSearch(e.target.value)} />
      <div>
        <Checkbox data-tag-all checked={all} indeterminate={!all && ticked.length > 0} disabled={disabled}
          onChange={(e) => onSave(e.target.checked ? new Set(tags.map((tag) => tag.id)) : new Set(), e.target.checked)}>
          {allLabel}
        </Checkbox>
      </div>
      {shown.length === 0 && <Typography.Text type="secondary">{t("ai_record_filter_no_tags_match")}</Typography.Text>}
      {shown.map((tag) => (
        <div key={tag.id}>
          <Checkbox data-tag={tag.id} checked={tickedIds.has(tag.id)} disabled={disabled}
            onChange={(e) => {
              const next = new Set(tickedIds);
              if (e.target.checked) next.add(tag.id);
              else next.delete(tag.id);
              onSave(next, false);
            }}>
            {tag.name}
          </Checkbox>
        </div>
      ))}
    </div>
  );
}

/** The system and custom tag pickers: ticked tags are the ones agents may see. */
export function TagPickers({ t, filter, disabled, onSave }: {
  t: Translator;
  filter: RecordFilter;
  disabled: boolean;
  onSave: (filter: RecordFilter) => Promise<boolean>;
}) {
  const store = useTagStore();
  const [problem, setProblem] = useState<MessageKey | null>(null);
  useEffect(() => {
    requestTags();
  }, []);
  if (!store.loaded) {
    if (store.error)
      return (
        <Space data-testid="ai-tag-pickers">
          <Typography.Text type="danger">{t("ai_record_filter_tags_error")}</Typography.Text>
          <Button size="small" onClick={() => retryTags()}>{t("retry")}</Button>
        </Space>
      );
    return <Typography.Text type="secondary" data-testid="ai-tag-pickers">{t("ai_record_filter_tags_loading")}</Typography.Text>;
  }
  const displayed = displayedExclusions(filter);
  const systemIds = [
    ...SYSTEM_TAGS.map((s) => s.id),
    ...store.tags.filter((tag) => isSystemTag(tag.id)).map((tag) => tag.id),
  ].filter((id, i, list) => !NOT_OFFERED.has(id) && list.indexOf(id) === i);
  const system = systemIds.map((id) => ({ id, name: tagDisplayName(id, store.byId, t) }));
  const custom = store.tags.filter((tag) => !isSystemTag(tag.id)).map((tag) => ({ id: tag.id, name: tag.name }));
  const known = new Set([...systemIds, ...custom.map((tag) => tag.id), "system:private"]);
  const missing = displayed.filter((id) => !known.has(id));
  const customExcluded = displayed.some((id) => !isSystemTag(id));

  const save = async (pickerTags: string[], ticked: Set<string>, dropAll: boolean, system: boolean) => {
    let next = exclusionsAfterPicker(displayed, pickerTags, ticked);
    // Ticking "all" lifts every exclusion of the picker's kind, of tags gone from the catalogue too.
    if (dropAll) next = next.filter((id) => isSystemTag(id) !== system || id === "system:private");
    const stored = storedExclusions(next);
    const limit = tagLimitProblem(stored.excludedTagIds);
    if (limit) {
      setProblem(limit === "count" ? "ai_record_filter_tag_limit" : "ai_record_filter_tag_size_limit");
      return;
    }
    setProblem((await onSave({ ...filter, ...stored })) ? null : "ai_record_filter_save_failed");
  };
  return (
    <div data-testid="ai-tag-pickers">
      <TagPickerBox t={t} title={t("ai_record_filter_system_tags")} allLabel={t("ai_record_filter_all_system_tags")}
        tags={system} displayed={displayed} disabled={disabled}
        onSave={(ticked, all) => void save(systemIds, ticked, all, true)} />
      {(custom.length > 0 || customExcluded) && (
        <TagPickerBox t={t} title={t("ai_record_filter_custom_tags")} allLabel={t("ai_record_filter_all_custom_tags")}
          tags={custom} displayed={displayed} disabled={disabled}
          onSave={(ticked, all) => void save(custom.map((tag) => tag.id), ticked, all, false)} />
      )}
      {missing.length > 0 && (
        <Typography.Text type="secondary" data-testid="ai-tags-missing">
          {withNumber(t, "ai_record_restrictions_missing_tags", missing.length)}
        </Typography.Text>
      )}
      {problem && (
        <Alert type="error" showIcon data-testid="ai-tags-problem"
          message={problem === "ai_record_filter_tag_limit" ? withNumber(t, problem, MAX_EXCLUDED_TAGS) : t(problem)} />
      )}
    </div>
  );
}
