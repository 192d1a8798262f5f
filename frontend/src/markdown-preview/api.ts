// The one outside service of the markdown preview: links open in the system's browser.
import { shellApp } from "../ipc";

export const openExternalUrl = (url: string) => shellApp.openUrl(url);
