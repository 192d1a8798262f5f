// What the record charts share: the day buckets and their rules, the series colours, the canvas
// chart hook and the theme hook (the statistics drawer and the private-records trend draw them).
export { SERIES_STYLE } from "./seriesStyle";
export { useDarkTheme } from "./darkTheme";
export { localDayKey } from "./statsRules";
export { useCanvasChart } from "./canvasChart";
