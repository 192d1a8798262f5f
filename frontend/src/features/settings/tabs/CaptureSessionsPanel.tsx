// The capture journal in the Maintenance tab: statistics, the sessions of one snapshot (filter,
// run scope, capture-id search, pages), each session's timeline, exports of all or one session,
// clearing, and the retention both journals share.
import { Alert, App as AntApp, Button, Empty, Input, InputNumber, List, Modal, Pagination, Popover, Segmented, Space, Spin, Statistic, Switch, Tag, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../../i18n/catalogue";
import { errorText, shownByCallee } from "../../../feedback/failureNotice";
import {
  chooseSavePath, clearCaptureDiagnostics, exportCaptureDiagnostics, getCaptureDiagnosticTimeline, getCaptureDiagnosticsOverview,
  getCaptureDiagnosticsStatus, listCaptureDiagnosticSessions, openDiagnosticsFolder, type CaptureDiagnosticsOverview, type CaptureSessionsRequest,
} from "../api";
import {
  durationText, errorKindText, eventColor, isKeyEvent, isStaleSnapshot, sessionTag, stageText, statusPollDelayMs, writerColor,
  type CaptureEvent, type CaptureSession, type Worded,
} from "./captureSessionRules";
import { captureExportName, formatBytes, JSON_LINES, refuseWhileCapturing } from "./journalExport";
import { updateSetting, useSettings } from "../../../app-settings";

const PAGE_SIZE = 10;
const TIMELINE_PAGE = 200;

const localTime = (ms: number) =>
  new Date(ms).toLocaleString(undefined, { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });

function useWords(t: Translator) {
  return (worded: Worded) => t(worded.key, ...worded.args);
}

/** "Stored locally only" and the retention both journals share. */
export function DiagnosticsToolbar({ t }: { t: Translator }) {
  const { settings, loaded } = useSettings();
  const stored = Number(settings.capture_diagnostics_retention_days) || 14;
  const [open, setOpen] = useState(false);
  const [days, setDays] = useState<number | null>(stored);
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const valid = days !== null && Number.isInteger(days) && days >= 1 && days <= 365;
  const save = async () => {
    if (!valid || saving) return;
    setSaving(true);
    try {
      await updateSetting("capture_diagnostics_retention_days", days);
      setOpen(false);
    } catch (error) {
      setFailure(`${t("diagnostics_retention_update_failed")}: ${errorText(error)}`);
    } finally {
      setSaving(false);
    }
  };
  const content = (
    <Space direction="vertical" data-diagnostics-retention-form>
      <Typography.Text type="secondary">{t("diagnostics_retention_shared")}</Typography.Text>
      <Space>
        <span>{t("diagnostics_retention_idle_label")}</span>
        {/* No min or max here: the field would keep the last valid number while 0 or 366 shows. */}
        <InputNumber data-diagnostics-retention-days value={days} onChange={(v) => setDays(typeof v === "number" ? v : null)}
          onPressEnter={() => void save()} aria-label={t("diagnostics_retention_idle_label")} />
        <span>{t("diagnostics_retention_days_unit")}</span>
      </Space>
      <Typography.Text type="secondary">{t("diagnostics_retention_short_help")}</Typography.Text>
      {failure && <Alert type="error" showIcon title={failure} />}
      <Button type="primary" data-diagnostics-retention-save disabled={!valid || !loaded} loading={saving} onClick={() => void save()}>{t("save")}</Button>
    </Space>
  );
  return (
    <Space className="diagnostics-toolbar" data-diagnostics-toolbar>
      <Typography.Text type="secondary">{t("diagnostics_local_only")}</Typography.Text>
      <Popover trigger="click" open={open} content={content} title={t("diagnostics_retention_preferences")}
        onOpenChange={(next) => {
          if (next) {
            setDays(stored);
            setFailure(null);
          }
          setOpen(next);
        }}>
        <Button size="small" data-diagnostics-retention>{t("diagnostics_retention_preferences")}</Button>
      </Popover>
    </Space>
  );
}

type Filter = CaptureSessionsRequest["filter"];
type RunScope = CaptureSessionsRequest["runScope"];

export function CaptureSessionsPanel({ t }: { t: Translator }) {
  const { message } = AntApp.useApp();
  const words = useWords(t);
  const { settings, loaded } = useSettings();
  const recording = settings.capture_diagnostics_enabled !== false;
  const [overview, setOverview] = useState<CaptureDiagnosticsOverview | null>(null);
  const [sessions, setSessions] = useState<{ total: number; items: CaptureSession[] } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const [busy, setBusy] = useState(false);
  const [filter, setFilter] = useState<Filter>("all");
  const [runScope, setRunScope] = useState<RunScope>("current");
  const [search, setSearch] = useState("");
  const [captureId, setCaptureId] = useState<string | null>(null);
  const [offset, setOffset] = useState(0);
  const [statusRevision, setStatusRevision] = useState<number | null>(null);
  const [writerState, setWriterState] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);

  const fail = useCallback((error: unknown) => {
    if (isStaleSnapshot(error)) setStale(true);
    else setFailure(errorText(error));
  }, []);

  const load = useCallback(async () => {
    try {
      const next = await getCaptureDiagnosticsOverview();
      setOverview(next);
      setStale(false);
      setFailure(null);
      setOffset(0);
      setExpanded(null);
    } catch (error) {
      fail(error);
    }
  }, [fail]);
  useEffect(() => void load(), [load, recording, settings.capture_diagnostics_retention_days]);

  // A page of sessions for the snapshot read; the filters read again within the same snapshot.
  const snapshotId = overview?.snapshotId ?? null;
  useEffect(() => {
    if (!snapshotId) return;
    let current = true;
    listCaptureDiagnosticSessions({ request: { snapshotId, offset, limit: PAGE_SIZE, filter, runScope, captureId } }).then(
      (page) => current && setSessions({ total: page.total, items: page.items }),
      (error) => current && fail(error),
    );
    return () => {
      current = false;
    };
  }, [snapshotId, offset, filter, runScope, captureId, fail]);

  // The journal's status: new logs since the snapshot, and the writer's state.
  useEffect(() => {
    let failures = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const poll = async () => {
      try {
        const status = await getCaptureDiagnosticsStatus();
        failures = 0;
        if (stopped) return;
        setStatusRevision(status.revision);
        setWriterState(status.writerState);
      } catch {
        failures += 1;
      }
      if (!stopped) timer = setTimeout(() => void poll(), statusPollDelayMs(failures));
    };
    void poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, []);
  const newLogs = recording && overview !== null && statusRevision !== null && statusRevision !== overview.revision;

  const act = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } finally {
      setBusy(false);
    }
  };
  const exportSessions = (session: CaptureSession | null) =>
    act(async () => {
      if (!overview) return;
      try {
        await refuseWhileCapturing(t, true);
        const title = t(session ? "diagnostics_export_session" : "diagnostics_export_all");
        const destination = await chooseSavePath(title, captureExportName(new Date(), session?.captureId), JSON_LINES);
        if (!destination) return;
        const done = await exportCaptureDiagnostics({ request: { snapshotId: overview.snapshotId, destinationPath: destination, sessionKey: session?.sessionKey ?? null } });
        setFailure(null);
        void message.success(t("diagnostics_export_success", done.eventCount, formatBytes(done.byteLength)));
      } catch (error) {
        if (isStaleSnapshot(error)) setStale(true);
        else setFailure(`${t("diagnostics_export_failed")}: ${errorText(error)}`);
      }
    });
  const openFolder = () =>
    act(async () => {
      try {
        await refuseWhileCapturing(t, true);
        await openDiagnosticsFolder();
      } catch (error) {
        setFailure(`${t("diagnostics_open_folder_failed")}: ${errorText(error)}`);
      }
    });
  const clearAll = () =>
    Modal.confirm({
      title: t("diagnostics_clear_confirm_title"),
      content: t("diagnostics_clear_confirm_body"),
      okText: t("diagnostics_clear_confirm_ok"),
      okButtonProps: { danger: true },
      onOk: () =>
        act(async () => {
          try {
            await refuseWhileCapturing(t, true);
            const cleared = await clearCaptureDiagnostics();
            setOverview(null);
            setSessions(null);
            setExpanded(null);
            void message.success(t("diagnostics_clear_success", cleared.removedFileCount, formatBytes(cleared.removedBytes)));
            await load();
          } catch (error) {
            setFailure(`${t("diagnostics_clear_failed")}: ${errorText(error)}`);
          }
        }),
    });

  const dropped = overview ? (runScope === "current" ? overview.currentRunDroppedEvents : overview.droppedEvents) : 0;
  const truncated = sessions?.items.some((s) => s.retentionTruncated) ?? false;
  // Switched off, the journal takes no sessions, whatever its writer thread is doing.
  const colour = writerState ? writerColor(writerState) : undefined;
  const writerKey: MessageKey = !recording
    ? "diagnostics_writer_disabled"
    : colour === "green"
      ? "diagnostics_writer_running"
      : colour === "gold"
        ? "diagnostics_writer_degraded"
        : colour === "red"
          ? "diagnostics_writer_unavailable"
          : "diagnostics_writer_unknown";
  const hasEvents = (overview?.eventCount ?? 0) > 0;
  const filtered = filter !== "all" || captureId !== null;

  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="capture-diagnostics">
      <Space>
        <Typography.Text strong>{t("diagnostics_sessions_title")}</Typography.Text>
        <Switch data-setting="capture_diagnostics_enabled" disabled={!loaded} checked={recording}
          onChange={(on) => void updateSetting("capture_diagnostics_enabled", on).catch(shownByCallee)} />
        <Tag data-diagnostics-writer={recording ? (writerState ?? "unknown") : "disabled"} color={recording ? colour : undefined}>{t(writerKey)}</Tag>
      </Space>
      {stale && (
        <Alert data-diagnostics-stale type="warning" showIcon title={t("diagnostics_snapshot_expired_title")} description={t("diagnostics_snapshot_expired_desc")}
          action={<Button size="small" onClick={() => void load()}>{t("diagnostics_snapshot_expired_title")}</Button>} />
      )}
      {failure && <Alert data-diagnostics-failure type="error" showIcon title={failure} />}
      {newLogs && !stale && (
        <Alert data-diagnostics-new-logs type="info" showIcon title={t("diagnostics_new_logs_available")}
          action={<Button size="small" onClick={() => void load()}>{t("refresh")}</Button>} />
      )}
      {overview && (
        <Space size="large" data-diagnostics-stats>
          <Statistic title={t("diagnostics_stat_sessions")} value={overview.captureSessionCount} />
          <Statistic title={t("diagnostics_stat_events")} value={overview.eventCount} />
          <Statistic title={t("diagnostics_stat_attention")} value={overview.attentionCount} />
          <Statistic title={t("diagnostics_stat_storage")} value={formatBytes(overview.totalBytes)} />
        </Space>
      )}
      {overview && overview.malformedLineCount + overview.unsupportedSchemaCount > 0 && (
        <Alert type="warning" showIcon title={t("diagnostics_data_warning_title")}
          description={t("diagnostics_data_warning_desc", overview.malformedLineCount, overview.unsupportedSchemaCount)} />
      )}
      {dropped > 0 && <Alert type="warning" showIcon title={t(runScope === "current" ? "diagnostics_dropped_current_desc" : "diagnostics_dropped_all_desc", dropped)} />}
      {truncated && <Alert type="info" showIcon title={t("diagnostics_retention_truncated")} />}
      <Space wrap>
        <Button onClick={() => void load()}>{t("refresh")}</Button>
        {hasEvents && (
          <Button data-diagnostics-export="capture" disabled={busy} onClick={() => void exportSessions(null)}>{t("diagnostics_export_all")}</Button>
        )}
        <Button disabled={busy} onClick={() => void openFolder()}>{t("diagnostics_open_folder")}</Button>
        {(hasEvents || (overview?.fileCount ?? 0) > 0) && (
          <Button danger data-diagnostics-clear="capture" disabled={busy} onClick={clearAll}>{t("diagnostics_clear_all")}</Button>
        )}
      </Space>
      <Space wrap>
        <Segmented<Filter> data-diagnostics-filter aria-label={t("diagnostics_filter_group_label")} value={filter}
          onChange={(value) => { setFilter(value); setOffset(0); }}
          options={[
            { value: "all", label: t("diagnostics_filter_all") },
            { value: "attention", label: t("diagnostics_filter_attention") },
            { value: "unfinished", label: t("diagnostics_filter_unfinished") },
          ]} />
        <Segmented<RunScope> data-diagnostics-run-scope aria-label={t("diagnostics_run_scope_label")} value={runScope}
          onChange={(value) => { setRunScope(value); setOffset(0); }}
          options={[{ value: "current", label: t("diagnostics_run_current") }, { value: "all", label: t("diagnostics_run_all") }]} />
        <Input.Search data-diagnostics-search allowClear placeholder={t("diagnostics_capture_id_placeholder")} enterButton={t("diagnostics_search")}
          value={search} onChange={(e) => setSearch(e.target.value)}
          onSearch={(value) => { setCaptureId(value.trim() === "" ? null : value.trim()); setOffset(0); }} />
      </Space>
      {sessions && sessions.items.length === 0 ? (
        <Empty description={t(filtered ? "diagnostics_filter_empty" : "diagnostics_empty_title")} />
      ) : (
        <List size="small" dataSource={sessions?.items ?? []} rowKey="sessionKey" renderItem={(session) => {
          const tag = sessionTag(session);
          const open = expanded === session.sessionKey;
          return (
            <List.Item data-diagnostics-session={session.sessionKey} data-session-status={tag.tag}
              actions={[
                <Button key="export" size="small" type="link" data-session-export disabled={busy} onClick={() => void exportSessions(session)}>
                  {t("diagnostics_export_session")}
                </Button>,
              ]}>
              <Space direction="vertical" style={{ width: "100%" }}>
                <Space wrap>
                  <Tag color={tag.color}>{t(tag.key)}</Tag>
                  {/* The capture id opens and closes the session's timeline. */}
                  <Button size="small" type="link" data-session-expand aria-expanded={open} onClick={() => setExpanded(open ? null : session.sessionKey)}>
                    <Typography.Text code>{session.captureId || session.sessionKey}</Typography.Text>
                  </Button>
                  <span>{t("diagnostics_last_stage", words(stageText(session.lastStage, (key) => t(key) !== key)))}</span>
                  {session.firstErrorKind && <span>{t("diagnostics_first_error", words(errorKindText(session.firstErrorKind)))}</span>}
                  {session.durationMs != null && <span>{words(durationText(session.durationMs))}</span>}
                  <span>{localTime(session.lastEventAtMs)}</span>
                  <Typography.Text type="secondary">{t("diagnostics_event_count", session.eventCount)}</Typography.Text>
                </Space>
                {open && overview && <SessionTimeline t={t} snapshotId={overview.snapshotId} session={session} onStale={() => setStale(true)} />}
              </Space>
            </List.Item>
          );
        }} />
      )}
      {sessions && sessions.total > PAGE_SIZE && (
        <Pagination size="small" current={offset / PAGE_SIZE + 1} pageSize={PAGE_SIZE} total={sessions.total} showSizeChanger={false}
          showTotal={(total, range) => t("diagnostics_pagination", range[0], range[1], total)}
          onChange={(page) => { setOffset((page - 1) * PAGE_SIZE); setExpanded(null); }} />
      )}
    </Space>
  );
}

function SessionTimeline(props: { t: Translator; snapshotId: string; session: CaptureSession; onStale: () => void }) {
  const { t, snapshotId, session, onStale } = props;
  const words = useWords(t);
  const [view, setView] = useState<"key" | "all">("key");
  const [events, setEvents] = useState<CaptureEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const staleRef = useRef(onStale);
  staleRef.current = onStale;
  const read = useCallback(async (offset: number) => {
    setLoading(true);
    try {
      const page = await getCaptureDiagnosticTimeline({ request: { snapshotId, sessionKey: session.sessionKey, offset, limit: TIMELINE_PAGE } });
      setEvents((current) => (offset === 0 ? page.items : [...current, ...page.items]));
      setTotal(page.total);
      setFailure(null);
    } catch (error) {
      if (isStaleSnapshot(error)) staleRef.current();
      else setFailure(errorText(error));
    } finally {
      setLoading(false);
    }
  }, [snapshotId, session.sessionKey]);
  useEffect(() => void read(0), [read]);
  const shown = view === "key" ? events.filter(isKeyEvent) : events;
  const known = (key: MessageKey) => t(key) !== key;
  const source = (value: unknown) =>
    t(value === "backend" ? "diagnostics_source_backend" : value === "frontend" ? "diagnostics_source_frontend" : "diagnostics_source_unknown");
  return (
    <div className="diagnostics-timeline" data-diagnostics-timeline={session.sessionKey}>
      <Segmented<"key" | "all"> size="small" data-timeline-view value={view} onChange={setView}
        options={[{ value: "key", label: t("diagnostics_timeline_key") }, { value: "all", label: t("diagnostics_timeline_all") }]} />
      {failure && <Alert type="error" showIcon title={t("diagnostics_timeline_load_failed")} description={failure} />}
      {loading && events.length === 0 ? (
        <Spin size="small" tip={t("diagnostics_timeline_loading")}><div style={{ minHeight: 32 }} /></Spin>
      ) : shown.length === 0 ? (
        <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t("diagnostics_timeline_empty")} />
      ) : (
        <ol className="diagnostics-timeline-events">
          {shown.map((event, i) => (
            <li key={`${event.eventSequence ?? i}:${i}`} data-timeline-stage={event.stage}>
              <Tag color={eventColor(event)}>{words(stageText(event.stage, known))}</Tag>
              {event.outcome && <span>{t("diagnostics_event_outcome", event.outcome)}</span>}
              {event.errorKind && <span> · {words(errorKindText(event.errorKind))}</span>}
              <Typography.Text type="secondary"> · {source(event.source)}{event.timestampMs ? ` · ${localTime(event.timestampMs)}` : ""}</Typography.Text>
            </li>
          ))}
        </ol>
      )}
      {events.length < total && (
        <Button size="small" data-timeline-more loading={loading} onClick={() => void read(events.length)}>{t("content_load_more")}</Button>
      )}
    </div>
  );
}
