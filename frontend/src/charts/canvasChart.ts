// One ECharts canvas for a host element: made on mount, resized with its host, disposed on unmount.
import { useEffect, useRef } from "react";
import { init, type EChartsType } from "echarts/core";

export function useCanvasChart(setup?: (instance: EChartsType) => void) {
  const host = useRef<HTMLDivElement>(null);
  const chart = useRef<EChartsType | null>(null);
  useEffect(() => {
    if (!host.current) return;
    const instance = init(host.current, undefined, { renderer: "canvas" });
    chart.current = instance;
    setup?.(instance);
    const observer = new ResizeObserver(() => instance.resize());
    observer.observe(host.current);
    return () => {
      observer.disconnect();
      instance.dispose();
      chart.current = null;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return { host, chart };
}
