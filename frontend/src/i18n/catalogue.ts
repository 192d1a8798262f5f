// The language catalogue: the registry shared with the back end (languages and their
// native messages) with the front end's own tables laid over it. Lookups never fail.
import registryJson from "./languages.json";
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

// Each own table is a chunk of its own, loaded when its language is first wanted: a window
// parses only its user's language before the first view. Loaded as text for JSON.parse, which
// the engine reads several times faster than the same objects written as code.
type TableSource = () => Promise<{ default: string }>;
const shippedSources: Record<Language, TableSource> = {
  zh_CN: () => import("./zh_CN.json?raw"),
  en_US: () => import("./en_US.json?raw"),
};
let tableSources = shippedSources;
const ownTables: Partial<Record<Language, Record<string, string>>> = {};
const tables: Partial<Record<Language, Record<string, string>>> = {};
const loading: Partial<Record<Language, Promise<void>>> = {};
const loadListeners = new Set<() => void>();
let loadedCount = 0;

/** Loads a language's own table once; a failed load may be tried again. */
export function loadLanguageTable(language: unknown): Promise<void> {
  const resolved = resolveLanguage(language);
  if (tables[resolved]) return Promise.resolve();
  loading[resolved] ??= tableSources[resolved]()
    .then((module) => {
      const own = JSON.parse(module.default) as Record<string, string>;
      ownTables[resolved] = own;
      tables[resolved] = { ...registry.languages[resolved].nativeMessages, ...own };
      loadedCount += 1;
      for (const listener of [...loadListeners]) listener();
    })
    .finally(() => {
      delete loading[resolved];
    });
  return loading[resolved];
}

export function hasLanguageTable(language: unknown): boolean {
  return tables[resolveLanguage(language)] !== undefined;
}

/** Tells `listener` each time a table has loaded; returns the unsubscribe. */
export function onLanguageTableLoaded(listener: () => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

/** How many tables have loaded: changes exactly when a load ends. */
export function languageTablesLoaded(): number {
  return loadedCount;
}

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

const has = (table: Record<string, string> | undefined, key: string): table is Record<string, string> =>
  table !== undefined && Object.prototype.hasOwnProperty.call(table, key);

/**
 * The text of a key: the language's own entry, else zh_CN's, else the key itself. While the
 * language's table is still loading, a loaded language's text stands in, so no key shows.
 */
export function translate(language: unknown, key: MessageKey, ...args: unknown[]): string {
  const resolved = resolveLanguage(language);
  const own = tables[resolved];
  const fallback = tables[DEFAULT_LANGUAGE];
  let text: string = key;
  if (has(own, key)) text = own[key];
  else if (has(fallback, key)) text = fallback[key];
  else if (!own) {
    const stand = LANGUAGES.map((other) => tables[other]).find((table) => has(table, key));
    if (stand) text = stand[key];
    else if (has(registry.languages[resolved].nativeMessages, key)) text = registry.languages[resolved].nativeMessages[key];
  }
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

/** Test seam: the own tables as shipped (once loaded). */
export function ownTable(language: Language): Readonly<Record<string, string>> {
  const own = ownTables[language];
  if (!own) throw new Error(`the ${language} table is not loaded`);
  return own;
}

/**
 * Test seam: forgets every loaded table and loads them from `sources` (the shipped ones where
 * not given) until the returned restore, which forgets them again.
 */
export function replaceLanguageTables(sources: Partial<Record<Language, TableSource>>): () => void {
  const forget = () => {
    for (const language of LANGUAGES) {
      delete ownTables[language];
      delete tables[language];
    }
  };
  forget();
  tableSources = { ...shippedSources, ...sources };
  return () => {
    forget();
    tableSources = shippedSources;
  };
}
