// The statistics drawer (top-bar action 2): records created per day as a line chart (by day, week
// or month) and a yearly activity calendar. The back end answers daily counts; the drawer buckets,
// fills and draws them.
import { Button, Segmented, Spin, Tooltip } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { errorText } from "../../feedback/failureNotice";
import { getStorageStats } from "./api";
import { ActivityCalendar } from "./ActivityCalendar";
import { useDarkTheme } from "../../charts/darkTheme";
import { SERIES_STYLE } from "../../charts/seriesStyle";
import { calendarYears, filledSeries, localDayKey, type Bucket, type Granularity, type SeriesKey } from "../../charts/statsRules";
import { TrendChart } from "./TrendChart";
import "./statistics.css";

type Range = 0 | 30 | 90;

function readBuckets(answer: unknown): Bucket[] {
  const buckets = (answer as { buckets?: unknown } | null)?.buckets;
  if (!Array.isArray(buckets)) throw new Error("get_storage_stats returned an invalid answer");
  return buckets.map((b) => ({ key: String(b.key), ocr: Number(b.ocr) || 0, paste: Number(b.paste) || 0, pathRef: Number(b.pathRef) || 0 }));
}

export default function StatisticsView({ t, open }: ViewProps) {
  const [range, setRange] = useState<Range>(0);
  const [granularity, setGranularity] = useState<Granularity>("day");
  const [visible, setVisible] = useState<SeriesKey[]>(["ocr", "paste", "pathRef"]);
  const [days, setDays] = useState<Bucket[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [today, setToday] = useState(() => localDayKey(new Date()));
  const sequence = useRef(0);
  const dark = useDarkTheme();

  const load = useCallback(async (rangeDays: Range) => {
    const mine = ++sequence.current;
    setLoading(true);
    try {
      const answer = await getStorageStats({ granularity: "day", rangeDays, timezoneOffsetMinutes: new Date().getTimezoneOffset() });
      if (mine !== sequence.current) return;
      setDays(readBuckets(answer));
      setToday(localDayKey(new Date()));
      setFailure(null);
    } catch (error) {
      if (mine === sequence.current) setFailure(errorText(error));
    } finally {
      if (mine === sequence.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (open) void load(range);
  }, [open, range, load]);

  const points = useMemo(() => (days ? filledSeries(days, granularity, range, today) : []), [days, granularity, range, today]);
  const years = useMemo(() => (days ? calendarYears(days, range, today, visible) : []), [days, range, today, visible]);
  const rangeText = range === 30 ? t("stats_range_30d") : range === 90 ? t("stats_range_90d") : t("stats_range_all");
  // A bounded range always has its points (zeros included); only "all" without records is empty.
  const empty = days !== null && points.length === 0;

  const toggle = (key: SeriesKey) =>
    setVisible((now) => (now.includes(key) ? now.filter((k) => k !== key) : SERIES_STYLE.map((s) => s.key).filter((k) => k === key || now.includes(k))));

  return (
    <div className="stats-view" data-range={range} data-granularity={granularity}>
      <div className="stats-toolbar">
        <Segmented<Range>
          aria-label={t("stats_time_range")}
          value={range}
          onChange={setRange}
          options={[
            { value: 30, label: t("stats_range_30d") },
            { value: 90, label: t("stats_range_90d") },
            { value: 0, label: t("stats_range_all") },
          ]}
        />
        <Segmented<Granularity>
          aria-label={t("stats_granularity")}
          value={granularity}
          onChange={setGranularity}
          options={[
            { value: "day", label: t("stats_by_day") },
            { value: "week", label: t("stats_by_week") },
            { value: "month", label: t("stats_by_month") },
          ]}
        />
        <div className="stats-legend" role="group" aria-label={t("stats_series")}>
          {SERIES_STYLE.map((s) => {
            const on = visible.includes(s.key);
            return (
              <Tooltip key={s.key} title={on ? t("stats_hide_series") : t("stats_show_series")}>
                <Button size="small" type={on ? "default" : "text"} aria-pressed={on} data-series={s.key} onClick={() => toggle(s.key)}>
                  <span className={`stats-swatch line-${s.line}`} style={{ borderColor: dark ? s.dark : s.light }} />
                  {t(s.label)}
                </Button>
              </Tooltip>
            );
          })}
        </div>
        <span className="stats-range-text">{t("stats_displayed_range", rangeText)}</span>
        {loading && <Spin size="small" delay={300} description={t("stats_loading")} />}
      </div>
      {failure && days === null && (
        <div className="stats-failure" role="alert">
          {t("stats_load_failed")} <Button size="small" onClick={() => void load(range)}>{t("retry")}</Button>
        </div>
      )}
      {failure && days !== null && <div className="stats-stale" role="status">{t("stats_refresh_failed")}</div>}
      {empty && <div className="stats-empty">{t("stats_empty")}</div>}
      {days !== null && !empty && (
        <div className="stats-charts">
          <TrendChart t={t} points={points} granularity={granularity} visible={visible} dark={dark} />
          <ActivityCalendar t={t} years={years} visible={visible} />
          {visible.length === 0 && <div className="stats-no-series">{t("stats_select_series")}</div>}
        </div>
      )}
    </div>
  );
}
