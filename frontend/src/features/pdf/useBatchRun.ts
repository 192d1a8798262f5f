// A batch recognition of the open project: starting it, pausing, resuming and cancelling it, and
// following it (the page shown moves to each page recognised until the user moves elsewhere).
import { useEffect, useRef, useState, type RefObject } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { notifyOperation, toast } from "../../feedback/toast";
import { engineReadiness, recogniseImageFile } from "../../recognition";
import { currentSettings } from "../../app-settings";
import { pdfSavePageText, type PdfPageLayout } from "./api";
import { BatchControl, PageImagesAhead, pagesToRecognise, runBatch } from "./pdfBatch";
import type { Batch } from "./PdfBatchBar";
import { layoutOf, pageImage } from "./pageImage";

export function useBatchRun(options: {
  t: Translator;
  projectId: string;
  pageCount: number;
  isDone: (page: number) => boolean;
  generation: RefObject<number>;
  busy: string | null;
  setBusy: (busy: string | null) => void;
  /** Unsaved page text: following does not move away from it. */
  dirty: boolean;
  setPage: (page: number) => void;
  showStream: (projectId: string, page: number, partial: string | null) => void;
  /** After a page was saved: its states and the text shown are read again. */
  reloadPage: (projectId: string, gen: number, page?: number) => void;
  refreshList: () => void;
}) {
  const { t, projectId, pageCount, isDone, generation, busy, setBusy, dirty, setPage, showStream, reloadPage } = options;
  const [batch, setBatch] = useState<Batch | null>(null);
  const [follow, setFollow] = useState(true);
  const control = useRef<BatchControl | null>(null);
  const running = !!batch && !batch.finished;

  const start = async (requested: number[]) => {
    if (busy || !projectId) return;
    const current = currentSettings();
    if (current.ocr_enabled === false) return toast({ kind: "error", text: t("ocr_disabled_label") });
    const ready = engineReadiness();
    if (ready.kind === "unavailable") return toast({ kind: "error", text: t(ready.reason as MessageKey) });
    const pages = pagesToRecognise(requested, pageCount, isDone);
    if (pages.length === 0) return toast({ kind: "info", text: t("pdf_all_recognized") });
    const run = new BatchControl();
    control.current = run;
    const id = projectId;
    const gen = generation.current;
    let promptName: string | null = null;
    let layout: PdfPageLayout | null = null;
    setBusy("batch");
    setFollow(true);
    const images = new PageImagesAhead((p) => pageImage({ projectId: id, pageIndex: p }, true));
    const end = await runBatch(pages, current.ocr_engine !== "local", run, {
      recognise: async (p, signal) => {
        try {
          const image = await images.take(p, pages[pages.indexOf(p) + 1]);
          const result = await recogniseImageFile(image.path, signal, (partial) => showStream(id, p, partial));
          promptName = result.promptName;
          layout = layoutOf(image, result);
          return result.text;
        } finally {
          showStream(id, p, null);
        }
      },
      save: async (p, saved, status) => {
        const done = status === "done";
        await pdfSavePageText({ projectId: id, pageIndex: p, text: saved, status, promptName: done ? promptName : null, layout: done ? layout : null });
        layout = null;
        if (gen !== generation.current) return;
        reloadPage(id, gen, p);
      },
      update: (state) => gen === generation.current && setBatch(state),
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      now: () => performance.now(),
    });
    if (control.current === run) control.current = null;
    setBusy(null);
    if (gen !== generation.current) return;
    const unfinished = end.pages.length - end.succeeded - end.failed;
    const summary = end.cancelled ? t("pdf_recog_cancelled", end.succeeded, end.failed, unfinished) : t("pdf_recog_done", end.succeeded, end.failed);
    setBatch({ ...end, notice: summary });
    reloadPage(id, gen);
    options.refreshList();
    if (document.hidden || !document.hasFocus()) notifyOperation("ocr_done", t("pdf_batch_notification", summary), t("notification_send_failed"));
  };

  // Following the batch shows each page as it is recognised, unless edits are pending.
  useEffect(() => {
    if (follow && batch && !batch.finished && batch.current !== null && !dirty) setPage(batch.current);
  }, [batch?.current, follow]); // eslint-disable-line react-hooks/exhaustive-deps

  const pauseOrResume = () => {
    const run = control.current;
    if (!run || !batch) return;
    if (run.paused) {
      run.paused = false;
      setBatch({ ...batch, pause: "none" });
    } else {
      run.pauseAsked = true;
      setBatch({ ...batch, pause: "asked" });
    }
  };

  /** Stops the run of the project being left (its answers are dropped by the generation). */
  const stop = () => {
    control.current?.cancel();
    setBatch(null);
  };

  return {
    batch, running, follow, setFollow, start, pauseOrResume, stop,
    cancel: () => control.current?.cancel(),
    /** Moving by hand during a run stops following it. */
    stopFollowing: () => running && setFollow(false),
  };
}
