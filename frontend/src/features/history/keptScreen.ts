// The frame kept from the last start's first render (earlyScreen.ts draws it), read at boot with
// nothing else loaded: its stylesheets are linked at once, and the first page is asked for beside
// the settings when a frame is kept for this build (the last start opened on the image history).
export const STORE_KEY = "tessmark.firstScreen";

export interface KeptScreen {
  key: string;
  /** The main script the frame was kept under: its stylesheets are that build's. */
  script: string;
  html: string;
  styles: string[];
  /** The page's stylesheet links at that render, in document order. */
  links: string[];
  attributes: Record<string, string>;
  triggerClass: string;
  actionsHtml: string;
}

export function mainScript(doc: Document): string {
  return doc.querySelector<HTMLScriptElement>('script[type="module"][src]')?.src ?? "";
}

export function readKept(): KeptScreen | null {
  try {
    const value = JSON.parse(localStorage.getItem(STORE_KEY) ?? "null") as KeptScreen | null;
    return value && typeof value.key === "string" && typeof value.html === "string" && Array.isArray(value.styles) ? value : null;
  } catch {
    return null;
  }
}

/** The stylesheet links of the page (the component library's sheet has its own loader). */
export function stylesheetLinks(doc: Document): string[] {
  return [...doc.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]:not([data-component-styles])')].map((link) => link.href);
}

/**
 * Links the stylesheets the kept frame was drawn with, when it was kept by this build, so that the
 * early screen does not wait for the view's modules (their loader then finds them linked).
 * Resolves once they have loaded or failed; `kept` says whether a frame is kept for this build.
 */
export function linkKeptStyles(doc: Document): { kept: boolean; linked: Promise<void> } {
  const kept = readKept();
  if (!kept || kept.script !== mainScript(doc) || !Array.isArray(kept.links)) return { kept: false, linked: Promise.resolve() };
  const present = new Set(stylesheetLinks(doc));
  const loads = kept.links
    .filter((href) => typeof href === "string" && !present.has(href))
    .map((href) => {
      const link = doc.createElement("link");
      link.rel = "stylesheet";
      link.crossOrigin = "";
      link.href = href;
      const loaded = new Promise<void>((resolve) => {
        link.onload = () => resolve();
        // Not left in place: the modules' loader then links it itself.
        link.onerror = () => {
          link.remove();
          resolve();
        };
      });
      doc.head.append(link);
      return loaded;
    });
  return { kept: true, linked: Promise.all(loads).then(() => undefined) };
}
