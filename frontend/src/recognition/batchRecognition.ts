// Recognising history records the user picks (a list's selection, the loaded records still
// waiting for text, one record from its menu or the result view). The records go through the
// OCR queue one after another, so each new text lands as a version of its own record; a batch
// shows its progress and ends with a summary that can re-run the failed ones.
import { errorText } from "../feedback/failureNotice";
import { translate, type MessageKey } from "../i18n/catalogue";
import { toast } from "../feedback/toast";
import { hostFor } from "./engineStatus";
import { enqueueOcr, newQueueItem, queueHasWork, type HistoryRecord } from "./ocrQueue";
import { askPromptChoice, type PromptChoice } from "./promptChoice";
import { getHistoryRecord, getOcrModelState } from "./api";
import { currentSettings, engineHost, engineModel, isRemoteEngine } from "../app-settings";

/** What the lists know of an image record. */
export interface RecognisableRecord {
  id: string;
  result?: string | null;
  ocrStatus?: string | null;
  imagePath?: string | null;
  imageAssetFilePk?: number | null;
  timestamp?: number | null;
  createdAt?: number | null;
}

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

const hasImage = (r: RecognisableRecord) => (typeof r.imagePath === "string" && r.imagePath !== "") || typeof r.imageAssetFilePk === "number";
const timeOf = (r: RecognisableRecord) => Number(r.timestamp ?? r.createdAt ?? 0) || 0;

/** Records still waiting for text: no text, not marked as holding none, with an image. */
export function waitingForText(records: readonly RecognisableRecord[]): RecognisableRecord[] {
  return records.filter((r) => hasImage(r) && String(r.result ?? "").trim() === "" && r.ocrStatus !== "no_text");
}

/** The order a batch runs in: oldest first (ties keep their order). */
export function batchOrder(records: readonly RecognisableRecord[]): RecognisableRecord[] {
  return records
    .map((record, index) => ({ record, index }))
    .sort((a, b) => timeOf(a.record) - timeOf(b.record) || a.index - b.index)
    .map((entry) => entry.record);
}

/** A record's text without versions becomes its first version before a new one is added. */
export function withFirstVersion(record: HistoryRecord): HistoryRecord {
  const versions = Array.isArray(record.versions) ? record.versions : [];
  if (versions.length > 0 || String(record.result ?? "").trim() === "") return { ...record, versions };
  const first = {
    id: `${record.timestamp}-1`,
    result: record.result,
    promptName: record.promptName || "未知提示词",
    promptText: record.promptText ?? "",
    timestamp: record.timestamp,
    engine: record.engine ?? "",
    model: record.model ?? "",
  };
  return { ...record, versions: [first] };
}

let batchRunning = false;

export function recognitionBusy(): boolean {
  return batchRunning || queueHasWork();
}

/** Whether the engine can take a batch: OCR on and, for a model server, its model loaded. */
async function engineAccepts(batch: boolean): Promise<boolean> {
  const s = currentSettings();
  if (!s.ocr_enabled) {
    toast({ kind: "warning", text: t("ocr_is_off") });
    return false;
  }
  if (!batch || s.ocr_engine === "local") return true;
  try {
    const answer = await getOcrModelState({ engine: s.ocr_engine, host: hostFor(s.ocr_engine, engineHost(s)), model: engineModel(s) });
    if (answer?.state === "loaded") return true;
    toast({ kind: "warning", text: t("msg_model_not_loaded") });
  } catch (error) {
    toast({ kind: "error", text: t("msg_model_load_failed_detail", errorText(error)) });
  }
  return false;
}

/**
 * Recognises the records: one record (`batch` false) gets a new version whatever text it holds
 * (on a model server with the template the user picks for it); a batch takes the records still waiting for text, oldest first. Refused without a word while
 * another recognition or batch runs. `onAccepted` runs once the run is sure to start, before the
 * records are read and queued, so a caller can move them first; it is never called on a refusal.
 */
export async function recogniseRecords(
  records: readonly RecognisableRecord[],
  batch: boolean,
  onAccepted?: (chosen: readonly RecognisableRecord[]) => Promise<void>,
): Promise<void> {
  if (recognitionBusy()) return;
  const chosen = batch ? batchOrder(waitingForText(records)) : records.filter(hasImage).slice(0, 1);
  if (chosen.length === 0) {
    if (batch) toast({ kind: "info", text: t("batch_ocr_no_pending") });
    return;
  }
  batchRunning = true;
  try {
    if (!(await engineAccepts(batch))) return;
    // One record on a model server: the user picks the template of this run (or cancels).
    let prompt: PromptChoice | undefined;
    if (!batch && isRemoteEngine(currentSettings().ocr_engine)) {
      const choice = await askPromptChoice(currentSettings());
      if (!choice) return;
      prompt = choice;
    }
    await onAccepted?.(chosen);
    const failed: RecognisableRecord[] = [];
    let done = 0;
    let succeeded = 0;
    const settled = new Promise<void>((finish) => {
      const settle = (record: RecognisableRecord, ok: boolean) => {
        done += 1;
        if (ok) succeeded += 1;
        else failed.push(record);
        if (batch && done < chosen.length) toast({ kind: "loading", key: "batch-ocr", text: t("batch_ocr_progress", done + 1, chosen.length), durationMs: 0 });
        if (done === chosen.length) finish();
      };
      void (async () => {
        if (batch) toast({ kind: "loading", key: "batch-ocr", text: t("batch_ocr_progress", 1, chosen.length), durationMs: 0 });
        for (const record of chosen) {
          let full: HistoryRecord | null = null;
          try {
            full = await getHistoryRecord({ recordId: record.id });
          } catch (error) {
            console.error("[ocr] reading a record to recognise failed", error);
          }
          if (!full || typeof full !== "object") {
            settle(record, false);
            continue;
          }
          enqueueOcr(
            newQueueItem({
              path: full.imagePath ?? record.imagePath ?? undefined,
              assetFilePk: full.imageAssetFilePk ?? record.imageAssetFilePk ?? undefined,
              captureId: null,
              copyMode: "none",
              forceOcr: true,
              skipOcr: false,
              record: withFirstVersion(full),
              prompt,
              onSettled: (ok) => settle(record, ok),
            }),
          );
        }
      })();
    });
    await settled;
    if (!batch) return;
    if (failed.length === 0) {
      toast({ kind: "success", key: "batch-ocr", text: t("batch_ocr_done", succeeded) });
      return;
    }
    const retry = [...failed];
    toast({
      kind: "warning",
      key: "batch-ocr",
      text: t("batch_ocr_partial", succeeded, failed.length),
      durationMs: 8000,
      action: { label: t("batch_ocr_retry_failed"), run: () => void recogniseRecords(retry, true) },
    });
  } finally {
    batchRunning = false;
  }
}
