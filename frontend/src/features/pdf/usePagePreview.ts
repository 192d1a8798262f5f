// The image of the page shown: the plain or the preprocessed render, and retrying a failed one.
import { useEffect, useState, type RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { imageUrl, pageImage } from "./pageImage";

/** Which render to show and how often it was retried; the page's text is read again when either changes. */
export function usePreviewChoice() {
  const [processed, setProcessed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  return { processed, setProcessed, attempt, retry: () => setAttempt((n) => n + 1) };
}

/** The shown page's image, tied to (project, page); an answer for an earlier generation is dropped. */
export function usePagePreview(options: { t: Translator; projectId: string; page: number; generation: RefObject<number>; processed: boolean; attempt: number }) {
  const { t, projectId, page, generation, processed, attempt } = options;
  const [preview, setPreview] = useState<string | null>(null);
  const [renderFailed, setRenderFailed] = useState(false);

  useEffect(() => {
    if (!projectId) return;
    const gen = generation.current;
    let url: string | null = null;
    let live = true;
    setPreview(null);
    setRenderFailed(false);
    pageImage({ projectId, pageIndex: page }, processed)
      .then((image) => imageUrl(image.path))
      .then((u) => {
        url = u;
        if (live && gen === generation.current) setPreview(u);
      })
      .catch((error) => {
        if (live && gen === generation.current) setRenderFailed(true);
        toast({ kind: "error", text: `${t("pdf_render_failed")}: ${errorText(error)}` });
      });
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, page, processed, attempt, t]); // eslint-disable-line react-hooks/exhaustive-deps

  return { preview, renderFailed };
}
