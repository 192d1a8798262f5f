// The language catalogue: the registry shared with the back end (languages and their
// native messages) with the front end's own tables laid over it. Lookups never fail.
import registryJson from "./languages.json";
// The two tables as text for JSON.parse: the engine reads JSON several times faster than the
// same objects written as code, and both are read before the first view.
import enUSText from "./en_US.json?raw";
import zhCNText from "./zh_CN.json?raw";
import type { MessageKey as ListedKey } from "./generated/messageKeys";

/**
 * A text the views may name: a key of message-keys.txt or of the registry's native messages.
 * Any other string does not compile.
 */
export type MessageKey = ListedKey | keyof (typeof registryJson)["languages"]["zh_CN"]["nativeMessages"];

export type Language = "zh_CN" | "en_US";

interface LanguageRecord {
  nativeName: string;
  locale: string;
  aliases: string[];
  direction: string;
  updateLanguage: string;
  nativeMessages: Record<string, string>;
}

export const registry = registryJson as { defaultLanguage: Language; languages: Record<Language, LanguageRecord> };
export const DEFAULT_LANGUAGE: Language = registry.defaultLanguage;
export const LANGUAGES = Object.keys(registry.languages) as Language[];

const ownTables: Record<Language, Record<string, string>> = { zh_CN: JSON.parse(zhCNText), en_US: JSON.parse(enUSText) };
const tables: Record<Language, Record<string, string>> = {
  zh_CN: { ...registry.languages.zh_CN.nativeMessages, ...ownTables.zh_CN },
  en_US: { ...registry.languages.en_US.nativeMessages, ...ownTables.en_US },
};

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(registry.languages, value);
}

const matchKey = (value: string) => value.trim().replace(/_/g, "-").toLowerCase();

/** Any language value (key, locale, alias, in any letter case) to a language key; zh_CN when nothing matches. */
export function resolveLanguage(value: unknown): Language {
  if (isLanguage(value)) return value;
  if (typeof value !== "string") return DEFAULT_LANGUAGE;
  const wanted = matchKey(value);
  for (const language of LANGUAGES) {
    if (matchKey(language) === wanted || matchKey(registry.languages[language].locale) === wanted) return language;
  }
  for (const language of LANGUAGES) {
    if (registry.languages[language].aliases.some((alias) => matchKey(alias) === wanted)) return language;
  }
  return DEFAULT_LANGUAGE;
}

export function languageRecord(value: unknown): LanguageRecord {
  return registry.languages[resolveLanguage(value)];
}

export function languageOptions(): Array<{ value: Language; label: string }> {
  return LANGUAGES.map((value) => ({ value, label: registry.languages[value].nativeName }));
}

export function languageLocale(value: unknown): string {
  return languageRecord(value).locale;
}

export function languageDirection(value: unknown): "ltr" | "rtl" {
  return languageRecord(value).direction === "rtl" ? "rtl" : "ltr";
}

/**
 * Fills "{n}" with the n-th argument, and "{n:one|other}" with the form that the n-th argument's
 * count takes in the language ("{0} {0:record|records}" reads "1 record", "2 records"): the one
 * place where counted texts get their plural, so a table never needs a text per count. A
 * placeholder without an argument stays as written.
 */
export function formatText(text: string, args: readonly unknown[], locale = "en-US"): string {
  if (args.length === 0) return text;
  let rules: Intl.PluralRules | null = null;
  return text.replace(/\{(\d+)(?::([^{}|]*)\|([^{}]*))?\}/g, (whole, digits: string, one?: string, other?: string) => {
    const index = Number(digits);
    if (index >= args.length) return whole;
    if (one === undefined || other === undefined) return String(args[index]);
    rules ??= new Intl.PluralRules(locale);
    return rules.select(countOf(args[index])) === "one" ? one : other;
  });
}

/** A count given as a number or as a formatted number ("1,024"). */
function countOf(value: unknown): number {
  if (typeof value === "number") return value;
  const digits = String(value).replace(/[^\d.-]/g, "");
  return digits === "" ? Number.NaN : Number(digits);
}

/** The text of a key: the language's own entry, else zh_CN's, else the key itself. */
export function translate(language: unknown, key: MessageKey, ...args: unknown[]): string {
  const resolved = resolveLanguage(language);
  const own = tables[resolved];
  const text = Object.prototype.hasOwnProperty.call(own, key)
    ? own[key]
    : Object.prototype.hasOwnProperty.call(tables[DEFAULT_LANGUAGE], key)
      ? tables[DEFAULT_LANGUAGE][key]
      : key;
  return formatText(text, args, registry.languages[resolved].locale);
}

/** A translator bound to one language, as views receive it. */
export type Translator = (key: MessageKey, ...args: unknown[]) => string;
export function translator(language: unknown): Translator {
  const resolved = resolveLanguage(language);
  return (key, ...args) => translate(resolved, key, ...args);
}

/** Splits a text at "**" pairs; odd pieces are shown in bold. */
export function boldPieces(text: string): Array<{ text: string; bold: boolean }> {
  return text.split("**").map((piece, i) => ({ text: piece, bold: i % 2 === 1 }));
}

/** Test seam: the own tables as shipped. */
export function ownTable(language: Language): Readonly<Record<string, string>> {
  return ownTables[language];
}
