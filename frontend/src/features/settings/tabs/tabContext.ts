// What the standalone settings tabs share: the translator of the interface language, the
// version the window shell reports, and the maker's product pages.
import { useEffect, useMemo, useState } from "react";
import { translator } from "../../../i18n/catalogue";
import { getAppVersion } from "../api";
import { useSettings } from "../../../app-settings";

/** The maker's product site; download and release pages sit under the update language. */
export const PRODUCT_SITE = "https://tessmark.app";
/** The maker's accounts and channel shown on the creator page. */
export const CREATOR_LINKS = [
  { title: "about_website_title", url: PRODUCT_SITE },
  { title: "about_github_title", url: "https://github.com/tessmark" },
  { title: "about_twitter_title", url: "https://x.com/TessmarkApp" },
] as const;
export const CREATOR_CHANNEL = { name: "Tessmark", url: `${PRODUCT_SITE}/channel` };
export const productPage = (language: string, page: "download" | "releases") => `${PRODUCT_SITE}/${language}/${page}`;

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
