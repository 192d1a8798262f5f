// Which language a view shows while the table of the one it wants may still be loading: the
// wanted one once its table is in, else the one shown before, so a switch never shows keys.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { hasLanguageTable, languageTablesLoaded, LANGUAGES, loadLanguageTable, onLanguageTableLoaded, resolveLanguage, type Language } from "./catalogue";

const REMEMBERED_LANGUAGE_KEY = "tessmark.language";

/** The language a window last showed; the next start loads its table first. */
export function rememberedLanguage(): Language | null {
  try {
    const value = globalThis.localStorage?.getItem(REMEMBERED_LANGUAGE_KEY);
    return value ? resolveLanguage(value) : null;
  } catch {
    return null;
  }
}

export function rememberLanguage(language: Language): void {
  try {
    globalThis.localStorage?.setItem(REMEMBERED_LANGUAGE_KEY, language);
  } catch {
    // No storage: the next start loads the default table first.
  }
}

/** The language to show for `wanted` now: `wanted` when loaded, else `previous`, else any loaded one. */
export function shownLanguage(wanted: unknown, previous: Language | null): Language {
  const resolved = resolveLanguage(wanted);
  if (hasLanguageTable(resolved)) return resolved;
  if (previous && hasLanguageTable(previous)) return previous;
  return LANGUAGES.find((language) => hasLanguageTable(language)) ?? resolved;
}

/**
 * `shownLanguage` for a view: loads the wanted table and renders again when it is in.
 * `onFailed` hears a load that failed (the view keeps the language it shows).
 */
export function useShownLanguage(wanted: unknown, onFailed?: (error: unknown) => void): Language {
  useSyncExternalStore(onLanguageTableLoaded, languageTablesLoaded);
  const resolved = resolveLanguage(wanted);
  const previous = useRef<Language | null>(null);
  const shown = shownLanguage(resolved, previous.current);
  useEffect(() => {
    previous.current = shown;
  }, [shown]);
  const failed = useRef(onFailed);
  failed.current = onFailed;
  useEffect(() => {
    if (hasLanguageTable(resolved)) return;
    loadLanguageTable(resolved).catch((error: unknown) => failed.current?.(error));
  }, [resolved]);
  return shown;
}
