// A page's image for the preview, a recognition or the export's layout.
import { readImageFileBytes } from "../../desktop/api";
import type { FileRecognition } from "../../recognition";
import { currentSettings } from "../../app-settings";
import { pdfPreprocessPage, pdfRenderPage, type PdfPageImage, type PdfPageLayout } from "./api";
import { activePreprocess } from "./pdfRules";

const dpiSetting = () => Number(currentSettings().pdf_default_dpi) || 300;

/** The page image to show or recognise: preprocessed when asked and switched on, else the plain render. */
export async function pageImage(page: { projectId: string; pageIndex: number }, processed: boolean): Promise<PdfPageImage> {
  const options = processed ? activePreprocess(currentSettings().pdf_preprocess) : null;
  if (options) {
    try {
      return await pdfPreprocessPage({ ...page, options });
    } catch (error) {
      console.error("pdf_preprocess_page failed; using the plain page", error);
    }
  }
  return await pdfRenderPage({ ...page, dpi: dpiSetting() });
}

/** Where the export lays each recognised line: the boxes the built-in engine read on that image. */
export function layoutOf(image: PdfPageImage, result: FileRecognition): PdfPageLayout | null {
  return result.lines && image.width > 0 && image.height > 0 ? { width: image.width, height: image.height, lines: result.lines } : null;
}

export async function imageUrl(path: string): Promise<string> {
  const bytes = await readImageFileBytes({ path });
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
}
