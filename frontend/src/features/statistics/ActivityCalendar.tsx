// The yearly activity calendar: weeks as columns, weekdays as rows (Monday first), one focusable
// cell moved with the arrow keys, and a tooltip on hover or focus.
import { Select } from "antd";
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import type { Translator } from "../../i18n/catalogue";
import type { CalendarDay, CalendarYear, SeriesKey } from "../../charts/statsRules";
import { SERIES_STYLE } from "../../charts/seriesStyle";

const WEEKDAY_KEYS = ["stats_weekday_mon", "stats_weekday_tue", "stats_weekday_wed", "stats_weekday_thu", "stats_weekday_fri", "stats_weekday_sat", "stats_weekday_sun"] as const;

function longDate(key: string, t: Translator): string {
  const [y, m, d] = key.split("-").map(Number);
  return t("stats_long_date", y, m, d);
}

export function ActivityCalendar(props: { t: Translator; years: CalendarYear[]; visible: readonly SeriesKey[] }) {
  const { t, years, visible } = props;
  const [year, setYear] = useState<number | null>(null);
  const shown = years.find((y) => y.year === year) ?? years[0];
  const days = useMemo(() => (shown ? shown.weeks.flat().filter((d): d is CalendarDay => d !== null) : []), [shown]);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const [tip, setTip] = useState<CalendarDay | null>(null);
  useEffect(() => setFocusKey(null), [shown?.year]);
  if (!shown) return null;
  const focusable = focusKey && days.some((d) => d.key === focusKey) ? focusKey : days[days.length - 1]?.key;

  const move = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = days.findIndex((d) => d.key === focusable);
    if (at < 0) return;
    const weekday = (new Date(`${days[at].key}T00:00:00Z`).getUTCDay() + 6) % 7;
    const step: Record<string, number> = { ArrowLeft: -7, ArrowRight: 7, ArrowUp: -1, ArrowDown: 1 };
    let next = at;
    if (event.key in step) next = at + step[event.key];
    else if (event.key === "Home") next = event.ctrlKey || event.metaKey ? 0 : at - weekday;
    else if (event.key === "End") next = event.ctrlKey || event.metaKey ? days.length - 1 : at + (6 - weekday);
    else if (event.key === "Escape") {
      setTip(null);
      return;
    } else return;
    event.preventDefault();
    const target = days[Math.max(0, Math.min(days.length - 1, next))];
    setFocusKey(target.key);
    setTip(target);
    requestAnimationFrame(() => (event.currentTarget?.querySelector(`[data-day='${target.key}']`) as HTMLElement | null)?.focus());
  };

  return (
    <div className="stats-calendar" data-year={shown.year}>
      <div className="stats-calendar-head">
        {years.length > 1 ? (
          <Select
            size="small"
            aria-label={t("stats_heatmap_select_year")}
            value={shown.year}
            onChange={setYear}
            options={years.map((y) => ({ value: y.year, label: String(y.year) }))}
          />
        ) : (
          <strong>{shown.year}</strong>
        )}
        <span className="stats-calendar-summary">{t("stats_heatmap_summary", shown.total, shown.activeDays)}</span>
      </div>
      <div className="stats-calendar-body" onKeyDown={move}>
        <div className="stats-calendar-weekdays">
          {WEEKDAY_KEYS.map((key, row) => (
            <span key={key}>{row % 2 === 0 ? t(key) : ""}</span>
          ))}
        </div>
        <div className="stats-calendar-grid" style={{ gridTemplateColumns: `repeat(${shown.weeks.length}, 12px)` }}>
          {shown.monthStarts.map((m) => (
            <span key={m.month} className="stats-calendar-month" style={{ gridColumn: m.week + 1, gridRow: 1 }}>
              {t("stats_month_names").split("|")[m.month - 1] ?? String(m.month)}
            </span>
          ))}
          {shown.weeks.map((week, column) =>
            week.map((day, row) =>
              day ? (
                <div
                  key={day.key}
                  className={`stats-calendar-cell level-${day.level}`}
                  data-day={day.key}
                  data-level={day.level}
                  data-total={day.total}
                  style={{ gridColumn: column + 1, gridRow: row + 2 }}
                  tabIndex={day.key === focusable ? 0 : -1}
                  onMouseEnter={() => setTip(day)}
                  onMouseLeave={() => setTip(null)}
                  onFocus={() => {
                    setFocusKey(day.key);
                    setTip(day);
                  }}
                  onBlur={() => setTip(null)}
                />
              ) : (
                <div key={`${column}-${row}`} className="stats-calendar-cell outside" style={{ gridColumn: column + 1, gridRow: row + 2 }} />
              ),
            ),
          )}
        </div>
      </div>
      <div className="stats-calendar-legend">
        <span>{t("stats_heatmap_less")}</span>
        {[0, 1, 2, 3, 4].map((level) => (
          <span key={level} className={`stats-calendar-cell level-${level}`} />
        ))}
        <span>{t("stats_heatmap_more")}</span>
      </div>
      {tip && (
        <div className="stats-calendar-tip" role="tooltip">
          <div>{longDate(tip.key, t)}</div>
          <div>{t("stats_heatmap_total", tip.total)}</div>
          {SERIES_STYLE.filter((s) => visible.includes(s.key)).map((s) => (
            <div key={s.key}>
              {t(s.short)}: {tip.counts[s.key]}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
