// The component library's styles as one prebuilt sheet instead of generated at run time: the
// main window's provider runs with `zeroRuntime`, so no component builds and inserts its CSS
// during the first render. The sheet reads every themed value from the custom properties the
// provider still sets, so appearance and accent changes apply as before.
import sheetUrl from "antd/dist/antd.css?url";

/**
 * Puts the sheet first in the head (the library's rules come before the page's own, as the
 * generated ones did) and resolves once it has loaded or failed to.
 */
export function loadComponentStyles(doc: Document): Promise<void> {
  return new Promise((resolve) => {
    const link = doc.createElement("link");
    link.rel = "stylesheet";
    link.href = sheetUrl;
    link.dataset.componentStyles = "";
    link.onload = () => resolve();
    link.onerror = () => resolve();
    doc.head.prepend(link);
  });
}
