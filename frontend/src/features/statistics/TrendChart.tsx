// The line chart of records over time, drawn with ECharts on a canvas.
import { useEffect } from "react";
import { use } from "echarts/core";
import { LineChart } from "echarts/charts";
import { DataZoomComponent, GridComponent, TooltipComponent } from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";
import type { Translator } from "../../i18n/catalogue";
import { axisLabel, type Bucket, type Granularity, type SeriesKey } from "../../charts/statsRules";
import { useCanvasChart } from "../../charts/canvasChart";
import { SERIES_STYLE } from "../../charts/seriesStyle";

use([LineChart, GridComponent, TooltipComponent, DataZoomComponent, CanvasRenderer]);

export function TrendChart(props: { t: Translator; points: Bucket[]; granularity: Granularity; visible: readonly SeriesKey[]; dark: boolean }) {
  const { host, chart } = useCanvasChart();

  const { t, points, granularity, visible, dark } = props;
  useEffect(() => {
    const instance = chart.current;
    if (!instance) return;
    const many = points.length > 1;
    const text = dark ? "#c9cdd4" : "#4e5969";
    const split = dark ? "rgba(255,255,255,0.12)" : "rgba(0,0,0,0.08)";
    instance.setOption(
      {
        animation: false,
        backgroundColor: "transparent",
        grid: { left: 56, right: 28, top: 16, bottom: many ? 68 : 32 },
        tooltip: { trigger: "axis" },
        xAxis: {
          type: "category",
          boundaryGap: false,
          data: points.map((p) => p.key),
          axisLabel: { color: text, formatter: (key: string) => axisLabel(key, granularity) },
        },
        yAxis: { type: "value", min: 0, minInterval: 1, axisLabel: { color: text }, splitLine: { lineStyle: { type: "dashed", color: split } } },
        dataZoom: many
          ? [
              { type: "inside", zoomOnMouseWheel: false, moveOnMouseMove: true },
              { type: "slider", height: 24, bottom: 12 },
            ]
          : [],
        series: SERIES_STYLE.filter((s) => visible.includes(s.key)).map((s) => ({
          name: t(s.label),
          type: "line",
          data: points.map((p) => p[s.key]),
          showSymbol: points.length <= 31,
          symbolSize: 5,
          lineStyle: { width: 2, type: s.line, color: dark ? s.dark : s.light },
          itemStyle: { color: dark ? s.dark : s.light },
        })),
      },
      { notMerge: true },
    );
  }, [t, points, granularity, visible, dark]);

  // The points as a table for screen readers: the canvas has no text of its own.
  const shown = SERIES_STYLE.filter((s) => visible.includes(s.key));
  return (
    <>
      <div ref={host} className="stats-trend-chart" data-points={points.length} aria-hidden="true" />
      <table className="stats-trend-table">
        <caption>{t("stats_trend")}</caption>
        <thead>
          <tr>
            <th scope="col">{t("stats_time_range")}</th>
            {shown.map((s) => (
              <th key={s.key} scope="col">{t(s.label)}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {points.map((p) => (
            <tr key={p.key} data-bucket={p.key}>
              <th scope="row">{p.key}</th>
              {shown.map((s) => (
                <td key={s.key} data-series={s.key}>{p[s.key]}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
