// The marking trend: stacked daily counts per kind with a range slider below, moved by the
// keyboard too. The canvas has no text, so the shown days are also a table for screen readers.
import { Button, Space } from "antd";
import { useEffect, useRef } from "react";
import { use } from "echarts/core";
import { BarChart } from "echarts/charts";
import { DataZoomComponent, GridComponent, TooltipComponent } from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";
import type { Translator } from "../../i18n/catalogue";
import { SERIES_STYLE, useCanvasChart, useDarkTheme } from "../../charts";
import { rangeAfterKey, rangeIndexes, rangeLabel, rangeOf, type DayRange, type TimelineDay } from "./timelineRules";

use([BarChart, GridComponent, TooltipComponent, DataZoomComponent, CanvasRenderer]);

export function PrivacyTrend(props: { t: Translator; language: string; days: TimelineDay[]; range: DayRange | null; onRange: (r: DayRange | null) => void }) {
  const { t, language, days, range, onRange } = props;
  const latest = useRef({ days, onRange });
  latest.current = { days, onRange };
  const dark = useDarkTheme();
  const shown = rangeIndexes(days, range);
  // A range the days no longer hold (or one covering them all) is no range.
  useEffect(() => {
    if (range && !shown) onRange(null);
  }, [range, shown, onRange]);

  const { host, chart } = useCanvasChart((instance) =>
    instance.on("datazoom", () => {
      const zoom = (instance.getOption() as { dataZoom?: Array<{ startValue?: number; endValue?: number }> }).dataZoom?.[0];
      if (!zoom || zoom.startValue === undefined || zoom.endValue === undefined) return;
      latest.current.onRange(rangeOf(latest.current.days, zoom.startValue, zoom.endValue));
    }),
  );

  useEffect(() => {
    const instance = chart.current;
    if (!instance) return;
    const many = days.length > 1;
    const text = dark ? "#c9cdd4" : "#4e5969";
    const split = dark ? "rgba(255,255,255,0.12)" : "rgba(0,0,0,0.08)";
    const [s, e] = shown ?? [0, days.length - 1];
    instance.setOption(
      {
        animation: false,
        backgroundColor: "transparent",
        grid: { left: 48, right: 20, top: 12, bottom: many ? 56 : 24 },
        tooltip: { trigger: "axis" },
        xAxis: { type: "category", data: days.map((d) => d.key), axisLabel: { show: many, color: text } },
        yAxis: { type: "value", min: 0, max: (v: { max: number }) => Math.max(2, v.max), minInterval: 1, axisLabel: { color: text }, splitLine: { lineStyle: { type: "dashed", color: split } } },
        dataZoom: many ? [{ type: "slider", height: 20, bottom: 8, showDetail: false, startValue: s, endValue: e }] : [],
        series: SERIES_STYLE.map((st) => ({
          name: t(st.label),
          type: "bar",
          stack: "marks",
          data: days.map((d) => d[st.key]),
          itemStyle: { color: dark ? st.dark : st.light },
        })),
      },
      { notMerge: true },
    );
  }, [t, days, dark, shown?.[0], shown?.[1]]); // eslint-disable-line react-hooks/exhaustive-deps

  const onKey = (e: React.KeyboardEvent) => {
    const next = rangeAfterKey(days, range, e.key, { shift: e.shiftKey, alt: e.altKey });
    if (next === undefined) return;
    e.preventDefault();
    onRange(next);
  };
  const visible = shown ? days.slice(shown[0], shown[1] + 1) : days;
  return (
    <div className="privacy-trend">
      {shown ? (
        <Space size="small" data-privacy-range>
          <span data-privacy-range-label>{rangeLabel({ start: days[shown[0]].key, end: days[shown[1]].key }, language, new Date().getFullYear())}</span>
          <Button size="small" type="link" data-privacy-range-clear onClick={() => onRange(null)}>{t("privacy_management_show_all")}</Button>
        </Space>
      ) : null}
      <div ref={host} className="privacy-trend-chart" style={{ height: 180 }} tabIndex={0} role="img" aria-label={t("privacy_management_timeline_keyboard")}
        data-privacy-trend data-days={days.length} data-range={shown ? `${days[shown[0]].key}..${days[shown[1]].key}` : ""} onKeyDown={onKey} />
      <table style={{ position: "absolute", width: 1, height: 1, overflow: "hidden", clip: "rect(0 0 0 0)" }} data-privacy-trend-table>
        <caption>{t("privacy_management_timeline")}</caption>
        <tbody>
          {visible.map((d) => (
            <tr key={d.key} data-day={d.key}>
              <th scope="row">{d.key}</th>
              {SERIES_STYLE.map((st) => <td key={st.key} data-series={st.key}>{d[st.key]}</td>)}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
