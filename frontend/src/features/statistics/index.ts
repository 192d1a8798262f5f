// What other features use of the statistics drawer: its series colours and theme hook.
export { SERIES_STYLE } from "./seriesStyle";
export { useDarkTheme } from "./darkTheme";
export { localDayKey } from "./statsRules";
export { useCanvasChart } from "./canvasChart";
