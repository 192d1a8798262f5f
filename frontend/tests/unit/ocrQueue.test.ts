// The OCR queue over a scripted back end: images are recognised one at a time in their order,
// each record gets its text as a second write, a cancelled or failed run keeps the image's
// record, and a failed history write (or one refused while the history has not loaded) pauses the
// queue until the retry saves every kept image.
import { beforeEach, describe, expect, it } from "vitest";
import { connectIpc } from "../../src/ipc";
import { ScriptedBackEnd } from "./scriptedBackEnd";
import { ensureLocalEngine, resetEngineStatusForTests } from "../../src/recognition/engineStatus";
import {
  cancelCurrentRecognition,
  createRecordFor,
  enqueueOcr,
  newQueueItem,
  queueState,
  resetQueueForTests,
  retryPreserved,
} from "../../src/recognition/ocrQueue";
import { LOCAL_PROVENANCE } from "../../src/recognition/recognition";
import { installFeedback, type Toast } from "../../src/feedback/toast";
import { batchOrder, recogniseRecords, waitingForText, withFirstVersion } from "../../src/recognition/batchRecognition";
import { noteHistoryLoad, registerHistoryReload, resetHistoryGateForTests } from "../../src/records";
import { loadSettingsOnce, resetSettingsStoreForTests } from "../../src/app-settings";


const block = (text: string, y = 0) => ({ text, quad: [[0, y], [100, y], [100, y + 20], [0, y + 20]] });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function until(test: () => boolean, ms = 2000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

let backEnd: ScriptedBackEnd;
let toasts: Toast[];
let records: Map<string, Record<string, unknown>>;
let assetCounter: number;

beforeEach(async () => {
  backEnd = new ScriptedBackEnd();
  connectIpc(backEnd);
  resetSettingsStoreForTests();
  resetEngineStatusForTests();
  resetQueueForTests();
  resetHistoryGateForTests();
  toasts = [];
  installFeedback((t) => toasts.push(t));
  records = new Map();
  assetCounter = 0;
  backEnd.handlers.load_settings = () => ({ ocr_engine: "local", screenshot_copy_mode: "image_path", enable_segment: false, notification_system_enabled: false });
  backEnd.handlers.get_startup_status = () => ({ enabled: false, administrator: false });
  backEnd.handlers.initialize_local_ocr = () => ({ phase: "ready", model: "PP-OCRv6 Small", message: "" });
  backEnd.handlers.save_ocr_image_binary = () => {
    assetCounter += 1;
    return { path: `/data/img-${assetCounter}.png`, assetFilePk: assetCounter };
  };
  backEnd.handlers.create_history_record = (args) => {
    const record: Record<string, unknown> = { ...(args.record as Record<string, unknown>), rowVersion: 1 };
    records.set(record.id as string, record);
    return { savedRecord: record, upserted: [record], removedIds: [] };
  };
  backEnd.handlers.update_history_record = (args) => {
    const record = args.record as Record<string, unknown>;
    const saved = { ...record, rowVersion: Number(record.rowVersion) + 1 };
    records.set(record.id as string, saved);
    return { upserted: [saved], removedIds: [] };
  };
  backEnd.handlers.finish_ocr_request = () => null;
  backEnd.handlers.cancel_ocr = () => null;
  await loadSettingsOnce();
  await ensureLocalEngine();
});

/** A saved capture with its placeholder record, then queued, as the screenshot flow does it. */
async function capture(captureId: string) {
  const item = newQueueItem({ blob: new Blob([new Uint8Array([137, 80])]), captureId, copyMode: "image_path", forceOcr: false, skipOcr: false });
  await createRecordFor(item, "", LOCAL_PROVENANCE);
  enqueueOcr(item);
  return item;
}

describe("the OCR queue", () => {
  it("recognises captures in order, writing each record twice", async () => {
    const order: string[] = [];
    const gates = new Map<number, () => void>();
    backEnd.handlers.recognize_local_ocr_file = (args) => {
      const request = args.request as { assetFilePk: number };
      order.push(`start ${request.assetFilePk}`);
      return new Promise((resolve) =>
        gates.set(request.assetFilePk, () => {
          order.push(`end ${request.assetFilePk}`);
          resolve({ blocks: [block(`text ${request.assetFilePk}`)] });
        }),
      );
    };
    const items = [await capture("c1"), await capture("c2"), await capture("c3")];
    await until(() => gates.has(1));
    await settle();
    expect(gates.has(2)).toBe(false);
    for (const pk of [1, 2, 3]) {
      await until(() => gates.has(pk));
      gates.get(pk)!();
    }
    await until(() => queueState().depth === 0 && queueState().running === null);
    expect(order).toEqual(["start 1", "end 1", "start 2", "end 2", "start 3", "end 3"]);
    for (const [i, item] of items.entries()) {
      const saved = records.get(item.record!.id)!;
      expect(saved.result).toBe(`text ${i + 1}`);
      expect(saved.imageAssetFilePk).toBe(i + 1);
      expect(saved.versions).toHaveLength(1);
    }
    expect(backEnd.named("create_history_record").every((c) => (c.args.record as { result: string }).result === "")).toBe(true);
    expect(backEnd.named("update_history_record")).toHaveLength(3);
    const requestIds = backEnd.named("recognize_local_ocr_file").map((c) => (c.args.request as { requestId: string }).requestId);
    expect(backEnd.named("finish_ocr_request").map((c) => c.args.requestId)).toEqual(requestIds);
  });

  it("cancelling the running recognition keeps its image and leaves the others", async () => {
    backEnd.handlers.recognize_local_ocr_file = async (args) => {
      const request = args.request as { assetFilePk: number; requestId: string };
      if (request.assetFilePk === 1) {
        await until(() => backEnd.named("cancel_ocr").length > 0);
        throw "Local OCR was cancelled";
      }
      return { blocks: [block(`text ${request.assetFilePk}`)] };
    };
    const first = await capture("c1");
    const second = await capture("c2");
    await until(() => backEnd.named("recognize_local_ocr_file").length === 1);
    expect(cancelCurrentRecognition()).toBe(true);
    await until(() => queueState().depth === 0 && queueState().running === null);
    const cancelledId = (backEnd.named("recognize_local_ocr_file")[0].args.request as { requestId: string }).requestId;
    expect(backEnd.named("cancel_ocr")[0].args.requestId).toBe(cancelledId);
    expect(records.get(first.record!.id)).toMatchObject({ result: "", imageAssetFilePk: 1, versions: [] });
    expect(records.get(second.record!.id)).toMatchObject({ result: "text 2" });
    expect(toasts.filter((t) => t.kind === "error" || t.kind === "warning")).toEqual([]);
  });

  it("keeps the image and the partial state of a failed recognition", async () => {
    backEnd.handlers.recognize_local_ocr_file = () => {
      throw "onnx session crashed";
    };
    backEnd.handlers.recognize_local_ocr_binary = () => {
      throw "onnx session crashed";
    };
    backEnd.handlers.record_app_diagnostic = () => true;
    const item = await capture("c1");
    await until(() => queueState().depth === 0 && queueState().running === null);
    expect(records.get(item.record!.id)).toMatchObject({ imageAssetFilePk: 1, imagePath: "/data/img-1.png" });
    expect(toasts.map((t) => t.text)).toContain("识别失败，图片已保存到历史");
    // The failure reaches the journal in the event shape the back end accepts.
    await until(() => backEnd.named("record_app_diagnostic").length > 0);
    expect(backEnd.named("record_app_diagnostic")[0].args.event).toEqual({ operation: "ocr_recognize", errorKind: "unknown", ocrEngine: "local" });
  });

  it("pauses on a failed history write and saves every kept image in order on retry", async () => {
    backEnd.handlers.recognize_local_ocr_file = (args) => ({ blocks: [block(`text ${(args.request as { assetFilePk: number }).assetFilePk}`)] });
    let failing = true;
    const update = backEnd.handlers.update_history_record;
    backEnd.handlers.update_history_record = (args) => {
      if (failing) throw "database is locked";
      return update(args);
    };
    const a = await capture("c1");
    const b = await capture("c2");
    await until(() => queueState().paused);
    expect(toasts.some((t) => t.key === "ocr-queue-preserve-failed" && t.kind === "error" && t.durationMs === 0)).toBe(true);
    expect(queueState().depth).toBe(2);
    failing = false;
    retryPreserved();
    await until(() => queueState().depth === 0 && !queueState().paused);
    expect(records.get(a.record!.id)!.result).toBe("text 1");
    expect(records.get(b.record!.id)!.result).toBe("text 2");
    const updated = backEnd.named("update_history_record").slice(-2).map((c) => (c.args.record as { id: string }).id);
    expect(updated).toEqual([a.record!.id, b.record!.id]);
  });

  it("refuses history writes while the history has not loaded; the retry loads it again and saves", async () => {
    backEnd.handlers.recognize_local_ocr_binary = () => ({ blocks: [block("kept text")] });
    const item = newQueueItem({ blob: new Blob([new Uint8Array([137, 80])]), captureId: "c1", copyMode: "image_path", forceOcr: false, skipOcr: false });
    noteHistoryLoad(false);
    let loads = 0;
    registerHistoryReload(async () => {
      loads += 1;
      noteHistoryLoad(true);
    });
    enqueueOcr(item);
    await until(() => queueState().paused);
    expect(backEnd.named("create_history_record")).toHaveLength(0);
    expect(toasts.some((t) => t.key === "ocr-queue-preserve-failed" && t.text.includes("历史记录尚未成功加载，本次结果未保存到历史"))).toBe(true);
    retryPreserved();
    await until(() => queueState().depth === 0 && !queueState().paused);
    expect(loads).toBe(1);
    expect([...records.values()].map((r) => r.result)).toEqual(["kept text"]);
  });
});

describe("recognising history records", () => {
  const stored = (id: string, timestamp: number, result = "", extra: Record<string, unknown> = {}) => {
    const record = { id, timestamp, result, promptName: "", promptText: "", engine: "local", model: "", versions: [], imagePath: `/data/${id}.png`, imageAssetFilePk: timestamp, rowVersion: 1, ...extra };
    records.set(id, record);
    return record;
  };
  beforeEach(() => {
    backEnd.handlers.get_history_record = (args) => records.get(String(args.recordId)) ?? null;
  });

  it("takes the records waiting for text, oldest first", () => {
    const rows = [
      { id: "new", timestamp: 30, imagePath: "/a.png" },
      { id: "text", timestamp: 5, result: "hello", imagePath: "/b.png" },
      { id: "none", timestamp: 6, ocrStatus: "no_text", imagePath: "/c.png" },
      { id: "noimage", timestamp: 1 },
      { id: "old", timestamp: 10, result: "  ", imageAssetFilePk: 4 },
    ];
    expect(batchOrder(waitingForText(rows)).map((r) => r.id)).toEqual(["old", "new"]);
  });

  it("runs a batch through the queue, reports the failures and re-runs only those", async () => {
    stored("b", 2);
    stored("c", 1);
    stored("a", 3, "already");
    let failB = true;
    backEnd.handlers.recognize_local_ocr_file = (args) => {
      const pk = (args.request as { assetFilePk: number }).assetFilePk;
      if (pk === 2 && failB) throw "engine crashed";
      return { blocks: [block(`text ${pk}`)] };
    };
    backEnd.handlers.record_app_diagnostic = () => true;
    await recogniseRecords([records.get("a")!, records.get("b")!, records.get("c")!] as never, true);
    const recognised = backEnd.named("recognize_local_ocr_file").map((c) => (c.args.request as { assetFilePk: number }).assetFilePk);
    expect(recognised).toEqual([1, 2]);
    expect(records.get("c")).toMatchObject({ result: "text 1", versions: [{ result: "text 1" }] });
    expect(records.get("a")!.result).toBe("already");
    const summary = toasts.filter((t) => t.key === "batch-ocr").pop()!;
    expect(summary).toMatchObject({ kind: "warning", text: "批量识别结束：成功 1 条，失败 1 条。", durationMs: 8000 });
    expect(toasts.some((t) => t.key === "batch-ocr" && t.text === "批量识别 2/2")).toBe(true);

    failB = false;
    summary.action!.run();
    await until(() => toasts.some((t) => t.key === "batch-ocr" && t.kind === "success"));
    expect(backEnd.named("recognize_local_ocr_file").slice(2).map((c) => (c.args.request as { assetFilePk: number }).assetFilePk)).toEqual([2]);
    expect(records.get("b")!.result).toBe("text 2");
    expect(toasts.pop()!.text).toBe("已完成 1 条批量识别");
  });

  it("one record: its text without versions becomes version 1 before the new one; nothing while OCR is off", async () => {
    const record = stored("r", 7, "old text", { promptName: "" });
    expect(withFirstVersion(record as never).versions).toEqual([expect.objectContaining({ result: "old text", promptName: "未知提示词" })]);
    backEnd.handlers.recognize_local_ocr_file = () => ({ blocks: [block("new text")] });
    await recogniseRecords([record], false);
    expect(records.get("r")).toMatchObject({ result: "new text", versions: [{ result: "old text" }, { result: "new text" }] });

    backEnd.handlers.load_settings = () => ({ ocr_engine: "local", ocr_enabled: false });
    resetSettingsStoreForTests();
    await loadSettingsOnce();
    await recogniseRecords([record], false);
    expect(backEnd.named("recognize_local_ocr_file")).toHaveLength(1);
    expect(toasts.pop()).toMatchObject({ kind: "warning", text: "文字识别已关闭" });
  });
});
