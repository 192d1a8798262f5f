// The three series in their fixed order, with their texts and colours.
import type { MessageKey } from "../i18n/catalogue";
import type { SeriesKey } from "./statsRules";

export const SERIES_STYLE: ReadonlyArray<{ key: SeriesKey; label: MessageKey; short: MessageKey; light: string; dark: string; line: "solid" | "dashed" | "dotted" }> = [
  { key: "ocr", label: "stats_ocr", short: "stats_ocr_short", light: "#5470c6", dark: "#91aaff", line: "solid" },
  { key: "paste", label: "stats_paste", short: "stats_paste_short", light: "#0c7b60", dark: "#2ab890", line: "dashed" },
  { key: "pathRef", label: "stats_path_ref", short: "stats_path_ref_short", light: "#b36b16", dark: "#efb45e", line: "dotted" },
];
