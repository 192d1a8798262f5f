// The record side of the AI access panel's data scope: how many records each workspace lets
// through under the saved record filter, the reference-folder choice, the date range and the
// record properties. Counts are read again whenever the filter or the records change; only
// the newest answer counts, and a failed read keeps the previous numbers on show.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Checkbox, Radio, Slider, Space, Spin, Typography } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { getAiRecordCounts, type AiAccessSettings } from "./api";
import {
  COUNTED,
  RECEIVED_FOLDER,
  countInRange,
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
    window.addEventListener("focus", reload);
    window.addEventListener("tessmark:ai-workspace-changed", reload);
    return () => {
      window.removeEventListener("focus", reload);
      window.removeEventListener("tessmark:ai-workspace-changed", reload);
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
        <Button size="small" onClick={state.reload}>{t("lan_ai_enable")}</Button>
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
  const shown = state.counts ?? state.previous;
  const days = shown ? rangeDays(shown, enabled) : [];
  const save = async (next: RecordFilter) => setFailed(!(await onSave(next)));

  let range: React.ReactNode;
  if (enabled.length === 0) range = <Typography.Text type="secondary">{t("ai_record_range_no_workspace")}</Typography.Text>;
  else if (!shown && state.failed && !state.loading)
    range = (
      <Space>
        <Typography.Text type="danger">{t("ai_record_range_error")}</Typography.Text>
        <Button size="small" onClick={state.reload}>{t("lan_ai_enable")}</Button>
      </Space>
    );
  else if (!shown) range = <Typography.Text type="secondary">{t("ai_record_range_loading")}</Typography.Text>;
  else if (days.length === 0) range = <Typography.Text type="secondary">{t("ai_record_range_empty")}</Typography.Text>;
  else {
    const stored = positionsOf(days, filter.fromMs, filter.toMs);
    const [first, last] = drag ?? stored;
    range = (
      <div data-testid="ai-date-range">
        <Slider range min={0} max={Math.max(days.length - 1, 0)} value={[first, last]} disabled={disabled || days.length < 2}
          tooltip={{ formatter: (i) => (i === undefined ? "" : days[i]) }}
          onChange={(v) => {
            const next = v as [number, number];
            setDrag(next);
            onPreview([days[next[0]], days[next[1]]]);
          }}
          onChangeComplete={(v) => {
            const [a, b] = v as [number, number];
            setDrag(null);
            onPreview(null);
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
      {failed && <Alert type="error" showIcon message={t("ai_record_filter_save_failed")} />}
    </div>
  );
}

export const countedOf = (p: AiAccessSettings["permissions"]): CountedWorkspace[] => COUNTED.filter((k) => p[k]);
