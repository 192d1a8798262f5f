// Private records: the counts of marked records, their daily trend and the most recent marks with
// their reasons.
// Reloads while shown on privacy changes, history changes, focus and the next local midnight.
import { Alert, Button, Card, Empty, List, Space, Statistic, Tag } from "antd";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import { localDayKey } from "../../charts/statsRules";
import { onPrivacyChanged, privacyOverview, privacyRecords, privacyTimeline, type PrivacyOverview, type PrivacyRecordEntry } from "./api";
import { timelineDays, type DayRange, type TimelineDay } from "./timelineRules";
import type { PrivacyPanelProps } from "./panelProps";
import { reasonTexts } from "./privacyRules";

// The chart library stays out of the scripts the main window loads at start (this feature's
// entry is among them): it is fetched with the first trend drawn.
const PrivacyTrend = lazy(() => import("./PrivacyTrend").then((m) => ({ default: m.PrivacyTrend })));

type Load<T> = { state: "loading" } | { state: "failed" } | { state: "ready"; value: T };

const KIND_KEYS: Record<string, MessageKey> = {
  ocr: "privacy_management_kind_ocr",
  paste: "privacy_management_kind_paste",
  path_ref: "privacy_management_kind_path_ref",
};

/** Runs `reload` while active: at once, on the given triggers and at each local midnight. */
export function useLiveReload(active: boolean, reload: () => void) {
  useEffect(() => {
    if (!active) return;
    reload();
    let unlisten: (() => void) | null = null;
    let live = true;
    void onPrivacyChanged(reload).then((u) => (live ? (unlisten = u) : u()), () => {});
    const onWindow = () => reload();
    window.addEventListener("focus", onWindow);
    window.addEventListener("tessmark:history-data-changed", onWindow);
    let timer = 0;
    const atMidnight = () => {
      const now = new Date();
      const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
      timer = window.setTimeout(() => {
        reload();
        atMidnight();
      }, next - now.getTime());
    };
    atMidnight();
    return () => {
      live = false;
      unlisten?.();
      window.removeEventListener("focus", onWindow);
      window.removeEventListener("tessmark:history-data-changed", onWindow);
      window.clearTimeout(timer);
    };
  }, [active, reload]);
}

export function RecordsPanel(p: PrivacyPanelProps & { reloadSignal: number }) {
  const { t, language } = p;
  const [overview, setOverview] = useState<Load<PrivacyOverview>>({ state: "loading" });
  const [recent, setRecent] = useState<Load<PrivacyRecordEntry[]>>({ state: "loading" });
  const [timeline, setTimeline] = useState<Load<{ days: TimelineDay[]; undated: number }>>({ state: "loading" });
  const [range, setRange] = useState<DayRange | null>(null);
  const generation = useRef(0);
  const [clearing, setClearing] = useState(false);
  const [clearFailed, setClearFailed] = useState(false);

  const reload = useCallback(() => {
    const g = ++generation.current;
    privacyOverview().then(
      (value) => g === generation.current && setOverview({ state: "ready", value }),
      () => g === generation.current && setOverview({ state: "failed" }),
    );
    privacyTimeline().then(
      (value) => g === generation.current && setTimeline({ state: "ready", value: { days: timelineDays(value.buckets ?? [], localDayKey(new Date())), undated: Number(value.undated_count) || 0 } }),
      () => g === generation.current && setTimeline({ state: "failed" }),
    );
    privacyRecords({ offset: 0, limit: 10 }).then(
      (value) => g === generation.current && setRecent({ state: "ready", value: value.records }),
      () => g === generation.current && setRecent({ state: "failed" }),
    );
  }, []);
  useLiveReload(p.active, reload);
  useEffect(() => {
    if (p.active && p.reloadSignal > 0) reload();
  }, [p.reloadSignal]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => void ++generation.current, []);

  const clearedAt = Number(p.settings.privacy_recent_cleared_at ?? 0);
  const shown = recent.state === "ready" ? recent.value.filter((r) => (r.marked_at_ms ?? 0) > clearedAt || (r.marked_at_ms === null && clearedAt === 0)) : [];
  const number = new Intl.NumberFormat(language.replace("_", "-"));
  const count = (n: number | undefined) => (overview.state === "ready" && typeof n === "number" ? number.format(n) : "—");
  const dateTime = new Intl.DateTimeFormat(language.replace("_", "-"), { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });

  const clear = async () => {
    if (clearing) return;
    setClearing(true);
    setClearFailed(false);
    const at = Math.max(Date.now(), ...shown.map((r) => r.marked_at_ms ?? 0));
    const ok = await p.update("privacy_recent_cleared_at", at).catch(() => false);
    setClearFailed(!ok);
    setClearing(false);
  };

  const o = overview.state === "ready" ? overview.value : undefined;
  return (
    <div className="privacy-records" data-privacy-panel="records">
      <Card size="small" title={t("privacy_workspace_overview")} extra={<Button size="small" data-privacy-refresh onClick={reload}>{t(overview.state === "failed" ? "retry" : "refresh")}</Button>}>
        {overview.state === "failed" ? (
          <Alert type="error" showIcon data-privacy-error="overview" message={t("privacy_management_overview_failed")} />
        ) : (
          <Space size="large" data-privacy-counts>
            <Statistic title={t("privacy_management_tagged")} value={count(o?.total_count)} />
            <Statistic title={t("privacy_management_tagged_today")} value={count(o?.today_count)} />
            <Statistic title={t("privacy_management_auto_tagged")} value={count(o?.automatic_count)} />
          </Space>
        )}
      </Card>
      {o && o.total_count === 0 ? (
        <Card size="small" data-privacy-empty>
          <Empty description={t("privacy_management_empty")}>
            <Space>
              <Button data-privacy-open="batch" onClick={() => p.open("batch")}>{t("privacy_workspace_check_existing")}</Button>
              <Button data-privacy-open="settings" onClick={() => p.open("settings")}>{t("privacy_workspace_configure")}</Button>
            </Space>
          </Empty>
        </Card>
      ) : null}
      {o && o.total_count > 0 ? (
        <Card size="small" title={t("privacy_management_timeline")} data-privacy-timeline>
          {timeline.state === "failed" ? (
            <Alert type="error" showIcon data-privacy-error="timeline" message={t("privacy_management_timeline_failed")} action={<Button size="small" onClick={reload}>{t("retry")}</Button>} />
          ) : timeline.state === "ready" ? (
            <>
              {timeline.value.days.length > 0 ? <Suspense fallback={null}><PrivacyTrend t={t} language={language} days={timeline.value.days} range={range} onRange={setRange} /></Suspense> : null}
              {timeline.value.undated > 0 ? <div data-privacy-undated>{t("privacy_management_undated_records", number.format(timeline.value.undated))}</div> : null}
            </>
          ) : null}
        </Card>
      ) : null}
      <Card size="small" title={t("privacy_management_recent")}
        extra={<Button size="small" data-privacy-clear-recent disabled={shown.length === 0 || clearing} loading={clearing} onClick={() => void clear()}>{t("privacy_management_clear_recent")}</Button>}>
        {recent.state === "failed" ? (
          <Alert type="error" showIcon message={t("privacy_management_records_failed")} action={<Button size="small" onClick={reload}>{t("retry")}</Button>} />
        ) : (
          <List size="small" data-privacy-recent locale={{ emptyText: t("privacy_management_recent_empty") }} dataSource={shown}
            renderItem={(r) => (
              <List.Item data-privacy-record={`${r.kind}:${r.id}`}>
                <Space wrap>
                  <Tag>{t(KIND_KEYS[r.kind] ?? "privacy_management_kind_ocr")}</Tag>
                  <span>{r.marked_at_ms === null ? t("privacy_management_marked_at_missing") : dateTime.format(new Date(r.marked_at_ms))}</span>
                  {reasonTexts(t, r).map((text) => <span key={text} className="privacy-reason">{text}</span>)}
                </Space>
              </List.Item>
            )} />
        )}
        {clearFailed ? <Alert type="error" showIcon message={t("settings_save_failed")} /> : null}
      </Card>
    </div>
  );
}
