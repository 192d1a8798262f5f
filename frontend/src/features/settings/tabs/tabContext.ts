// What the standalone settings tabs share: the translator of the interface language, the
// version the window shell reports, and the maker's configured pages.
import { useEffect, useMemo, useState } from "react";
import { translator } from "../../../i18n/catalogue";
import { getAppVersion } from "../api";
import { useSettings } from "../../../app-settings";

export { MAKER, productPage } from "../../../desktop/maker";

export function useTabTranslator() {
  const { settings } = useSettings();
  const language = String(settings.language ?? "zh_CN");
  return { language, t: useMemo(() => translator(language), [language]) };
}

let knownVersion: string | null = null;

/** The application's version from the window shell; null until it is known. */
export function useAppVersion(): string | null {
  const [version, setVersion] = useState(knownVersion);
  useEffect(() => {
    if (knownVersion) return;
    let live = true;
    getAppVersion().then((v) => {
      knownVersion = v;
      if (live) setVersion(v);
    }, () => {});
    return () => {
      live = false;
    };
  }, []);
  return version;
}
