// Applies a language to the page: lang and dir, the date library's locale, and the
// component library's locale (returned for the view's context provider).
import dayjs from "dayjs";
import "dayjs/locale/zh-cn";
import "dayjs/locale/en";
import enUSLocale from "antd/locale/en_US";
import zhCNLocale from "antd/locale/zh_CN";
import type { Locale } from "antd/es/locale";
import { languageDirection, languageLocale, loadLanguageTable, resolveLanguage, type Language } from "./catalogue";

export function componentLocale(language: unknown): Locale {
  return resolveLanguage(language) === "en_US" ? enUSLocale : zhCNLocale;
}

export function applyDocumentLanguage(doc: Document, language: unknown): Language {
  const resolved = resolveLanguage(language);
  doc.documentElement.lang = languageLocale(resolved);
  doc.documentElement.dir = languageDirection(resolved);
  dayjs.locale(resolved === "en_US" ? "en" : "zh-cn");
  // A language first met here (a capture window's context) has its table loaded; until then a
  // loaded language's texts stand in.
  void loadLanguageTable(resolved).catch(() => undefined);
  return resolved;
}

/** The language named by the document's lang attribute (views without settings use it). */
export function documentLanguage(doc: Document): Language {
  return resolveLanguage(doc.documentElement.lang);
}
