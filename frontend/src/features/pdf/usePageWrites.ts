// Writes to pages by hand: recognising one page again and marking pages verified.
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { recogniseImageFile } from "../../recognition";
import { currentSettings } from "../../app-settings";
import { pdfSavePageText, pdfSetPageText, pdfSetPageVerified, type PdfPageState } from "./api";
import { layoutOf, pageImage } from "./pageImage";

export function usePageWrites(options: {
  t: Translator;
  projectId: string;
  page: number;
  states: Record<string, PdfPageState>;
  isDone: (page: number) => boolean;
  busy: string | null;
  setBusy: (busy: string | null) => void;
  /** After a write: the states, the text shown and the list are read again. */
  afterWrite: () => void;
  pagesText: (count: number) => string;
}) {
  const { t, projectId, page, states, isDone, busy, setBusy, afterWrite, pagesText } = options;

  const recognise = async (at = page) => {
    if (busy || !projectId) return;
    if (currentSettings().ocr_enabled === false) return toast({ kind: "error", text: t("ocr_disabled_label") });
    setBusy("ocr");
    const target = { projectId, pageIndex: at };
    try {
      const image = await pageImage(target, true);
      const result = await recogniseImageFile(image.path, new AbortController().signal);
      const layout = layoutOf(image, result);
      if (isDone(at)) await pdfSetPageText({ ...target, text: result.text, source: "reocr", promptName: result.promptName, layout });
      else await pdfSavePageText({ ...target, text: result.text, status: "done", promptName: result.promptName, layout });
      toast({ kind: "success", text: t("pdf_reocr_done") });
    } catch (error) {
      if (!isDone(at)) await pdfSavePageText({ ...target, text: "", status: "failed", promptName: null }).catch(console.error);
      toast({ kind: "error", text: t("pdf_reocr_failed", at + 1, errorText(error) || t("pdf_page_failed")) });
    } finally {
      setBusy(null);
      afterWrite();
    }
  };

  const toggleVerified = async () => {
    const verified = !states[String(page)]?.verified;
    try {
      await pdfSetPageVerified({ projectId, pageIndex: page, verified });
      afterWrite();
    } catch (error) {
      toast({ kind: "error", text: `${t("pdf_verify_failed")}: ${errorText(error)}` });
    }
  };

  const verifyPages = async (pages: number[], verified: boolean) => {
    let ok = 0;
    for (const p of pages) {
      try {
        await pdfSetPageVerified({ projectId, pageIndex: p, verified });
        ok += 1;
      } catch (error) {
        console.error("pdf_set_page_verified failed", error);
      }
    }
    const failed = pages.length - ok;
    toast(failed ? { kind: "warning", text: t("pdf_verify_batch_partial", pagesText(ok), pagesText(failed)) } : { kind: "success", text: t("pdf_verify_batch_done", ok) });
    afterWrite();
  };

  return { recognise, toggleVerified, verifyPages };
}
