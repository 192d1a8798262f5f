// Recognition choices and received images over a scripted back end: recognising one record again
// on a model server asks for the template and sends that template's prompt (cancel sends
// nothing); images created by LAN sync are offered once each to automatic recognition, only
// while it is switched on, and get their text as a version of the record sync wrote; the
// received marks follow the sync session; the records the window shows are read again after a
// sync change.
import { beforeEach, describe, expect, it } from "vitest";
import { connectIpc } from "../../src/ipc";
import { ScriptedBackEnd } from "./scriptedBackEnd";
import { checkModelServer, resetEngineStatusForTests } from "../../src/recognition/engineStatus";
import { queueState, resetQueueForTests, stopAll } from "../../src/recognition/ocrQueue";
import { recogniseRecords } from "../../src/recognition/batchRecognition";
import { activeChoiceValue, choiceFromValue, pendingPromptChoice, promptTemplates } from "../../src/recognition/promptChoice";
import { offerCollectedImages, offerReceivedImages, resetReceivedImagesForTests } from "../../src/recognition/receivedImages";
import { workspace } from "../../src/recognition/imageWorkspace";
import { installFeedback, type Toast } from "../../src/feedback/toast";
import {
  isNewlyReceived,
  markReceived,
  observeSyncSession,
  resetReceivedMarkers,
  resetReceivedMarkersForTests,
} from "../../src/features/lan-sync/receivedMarkers";
import { refreshShownSyncedRecords } from "../../src/features/main-window/syncedRecords";
import { openHistoryRecord, openedHistory, resetOpenedForTests } from "../../src/recognition/historyResult";
import { hoverPreview, previewState, resetPreviewForTests } from "../../src/record-lists/previewStore";
import { loadSettingsOnce, resetSettingsStoreForTests, saveSettings, currentSettings } from "../../src/app-settings";


async function until(test: () => boolean, ms = 2000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const TEMPLATES = [
  { id: "tpl-1", name: "Invoices", prompt: "List every invoice line." },
  { id: "", name: "no id", prompt: "x" },
  { id: "tpl-2", name: "blank", prompt: "   " },
];

let backEnd: ScriptedBackEnd;
let toasts: Toast[];
let records: Map<string, Record<string, unknown>>;

beforeEach(async () => {
  backEnd = new ScriptedBackEnd();
  connectIpc(backEnd);
  resetSettingsStoreForTests();
  resetEngineStatusForTests();
  resetQueueForTests();
  resetReceivedImagesForTests();
  resetReceivedMarkersForTests();
  toasts = [];
  installFeedback((t) => toasts.push(t));
  records = new Map();
  backEnd.handlers.load_settings = () => ({
    ocr_engine: "ollama",
    selected_model: "qwen-vl",
    ollama_host: "http://127.0.0.1:11434",
    enable_segment: false,
    language: "zh_CN",
    notification_system_enabled: false,
    custom_prompt_templates: TEMPLATES,
  });
  backEnd.handlers.save_settings = () => true;
  backEnd.handlers.get_startup_status = () => ({ enabled: false, administrator: false });
  backEnd.handlers.check_model_server = () => [{ name: "qwen-vl" }];
  backEnd.handlers.get_ocr_model_state = () => ({ state: "loaded" });
  backEnd.handlers.read_image_asset_binary = () => new Uint8Array([137, 80, 78, 71]);
  backEnd.handlers.read_image_file_binary = () => new Uint8Array([137, 80, 78, 71]);
  backEnd.handlers.stage_ocr_image = () => "staged-1";
  backEnd.handlers.stream_ocr = () => "recognised text";
  backEnd.handlers.finish_ocr_request = () => null;
  backEnd.handlers.record_app_diagnostic = () => null;
  backEnd.handlers.get_history_record = (args) => records.get(String(args.recordId)) ?? null;
  backEnd.handlers.update_history_record = (args) => {
    const record = args.record as Record<string, unknown>;
    records.set(String(record.id), record);
    return { upserted: [record], removedIds: [] };
  };
  await loadSettingsOnce();
  await checkModelServer();
});

const image = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  timestamp: 1,
  result: "",
  promptName: "",
  promptText: "",
  engine: "",
  model: "",
  versions: [],
  imageAssetFilePk: 7,
  imagePath: "/data/a.png",
  ...extra,
});

describe("template of a manual run", () => {
  it("lists usable templates and reads the settings' choice", () => {
    const s = currentSettings();
    expect(promptTemplates(s)).toEqual([{ id: "tpl-1", name: "Invoices", prompt: "List every invoice line." }]);
    expect(activeChoiceValue({ ...s, ocr_prompt_preset: "auto" })).toBe("general");
    expect(activeChoiceValue({ ...s, ocr_prompt_preset: "table" })).toBe("table");
    expect(activeChoiceValue({ ...s, ocr_prompt_preset: "custom", custom_prompt: "List every invoice line." })).toBe("custom-tpl-1");
    expect(activeChoiceValue({ ...s, ocr_prompt_preset: "custom", custom_prompt: "something else" })).toBe("custom");
    expect(choiceFromValue("custom-tpl-9", s)).toBeNull();
    expect(choiceFromValue("custom-tpl-1", s)).toMatchObject({ kind: "template", name: "Invoices" });
  });

  it.each([
    ["table", { prompt: "表格", name: "表格" }],
    ["custom-tpl-1", { prompt: "List every invoice line.", name: "Invoices" }],
  ])("choosing %s sends that prompt and names the version after it", async (value, expected) => {
    records.set("r1", image("r1", { result: "old", versions: [] }));
    const run = recogniseRecords([{ id: "r1", imageAssetFilePk: 7 }], false);
    await until(() => pendingPromptChoice() !== null);
    const question = pendingPromptChoice()!;
    question.answer(choiceFromValue(value, currentSettings()));
    await run;
    const sent = backEnd.named("stream_ocr");
    expect(sent).toHaveLength(1);
    if (value === "table") expect(String(sent[0].args.prompt)).toContain(expected.prompt);
    else expect(sent[0].args.prompt).toBe(expected.prompt);
    const saved = records.get("r1")!;
    expect(saved.promptName).toBe(expected.name);
    // The old text became version 1, the new run version 2; the settings' template is unchanged.
    expect((saved.versions as unknown[]).length).toBe(2);
    expect(currentSettings().ocr_prompt_preset).not.toBe(value);
  });

  it("cancelling the choice recognises nothing, and a batch asks for no template", async () => {
    records.set("r1", image("r1"));
    const run = recogniseRecords([{ id: "r1", imageAssetFilePk: 7 }], false);
    await until(() => pendingPromptChoice() !== null);
    pendingPromptChoice()!.answer(null);
    await run;
    expect(backEnd.named("stream_ocr")).toHaveLength(0);
    await recogniseRecords([{ id: "r1", imageAssetFilePk: 7, result: "" }], true);
    expect(pendingPromptChoice()).toBeNull();
    expect(backEnd.named("stream_ocr")).toHaveLength(1);
  });

  it("the built-in engine asks for no template", async () => {
    await saveSettings({ ocr_engine: "local" });
    backEnd.handlers.initialize_local_ocr = () => ({ phase: "ready", model: "PP-OCRv6 Small", message: "" });
    backEnd.handlers.recognize_local_ocr_file = () => ({ blocks: [] });
    records.set("r1", image("r1"));
    await recogniseRecords([{ id: "r1", imageAssetFilePk: 7 }], false);
    expect(pendingPromptChoice()).toBeNull();
  });
});

describe("received images", () => {
  it("are recognised once each into the record sync wrote, with the banner counting them", async () => {
    records.set("a", image("a"));
    records.set("b", image("b", { result: "already has text", versions: [{ id: "v" }] }));
    let release!: () => void;
    backEnd.handlers.stream_ocr = () => new Promise((resolve) => (release = () => resolve("received text")));
    offerReceivedImages(["a", "b", "a"]);
    offerReceivedImages(["a"]);
    await until(() => backEnd.named("stream_ocr").length === 1);
    expect(workspace().receivedOcr).toEqual({ left: 2, running: true });
    release();
    await until(() => queueState().depth === 0 && queueState().running === null);
    expect(workspace().receivedOcr).toBeNull();
    expect(backEnd.named("stream_ocr")).toHaveLength(1);
    expect(backEnd.named("create_history_record")).toHaveLength(0);
    expect(records.get("a")!.result).toBe("received text");
    expect(records.get("b")!.result).toBe("already has text");
  });

  it.each([
    ["automatic recognition is off", { auto_ocr_on_receive: false }],
    ["OCR is off", { ocr_enabled: false }],
  ])("are left alone when %s", async (_name, patch) => {
    await saveSettings(patch);
    records.set("a", image("a"));
    offerReceivedImages(["a"]);
    await new Promise((r) => setTimeout(r, 30));
    expect(backEnd.named("get_history_record")).toHaveLength(0);
    expect(backEnd.named("stream_ocr")).toHaveLength(0);
  });

  it("a failed read says so; stop forgets the waiting ones without writing", async () => {
    backEnd.handlers.get_history_record = () => {
      throw new Error("storage busy");
    };
    offerReceivedImages(["x"]);
    await until(() => toasts.some((t) => t.text.includes("自动识别未完成")));
    backEnd.handlers.get_history_record = (args) => records.get(String(args.recordId)) ?? null;
    records.set("c", image("c"));
    records.set("d", image("d"));
    let release!: () => void;
    backEnd.handlers.stream_ocr = () => new Promise((_resolve, reject) => (release = () => reject(new Error("cancelled"))));
    backEnd.handlers.cancel_ocr = () => {
      release();
      return null;
    };
    offerReceivedImages(["c", "d"]);
    await until(() => backEnd.named("stream_ocr").length === 1);
    stopAll();
    await until(() => queueState().depth === 0 && queueState().running === null);
    expect(workspace().receivedOcr).toBeNull();
    expect(backEnd.named("stream_ocr")).toHaveLength(1);
    expect(backEnd.named("create_history_record")).toHaveLength(0);
    expect(backEnd.named("update_history_record")).toHaveLength(0);
  });
});

describe("collected images", () => {
  it("are recognised into the record collection wrote, with only the paste switch deciding", async () => {
    // The text-paste shortcut's image routing is off by default; it has no say over collected images.
    await saveSettings({ text_paste_images_to_ocr: false });
    records.set("c1", image("c1"));
    offerCollectedImages(["c1", "c1"]);
    await until(() => records.get("c1")!.result === "recognised text");
    expect(backEnd.named("stream_ocr")).toHaveLength(1);
    expect(backEnd.named("create_history_record")).toHaveLength(0);
  });

  it("are left alone when automatic recognition of pasted images is off", async () => {
    await saveSettings({ auto_ocr_on_paste: false });
    records.set("c2", image("c2"));
    offerCollectedImages(["c2"]);
    await new Promise((r) => setTimeout(r, 30));
    expect(backEnd.named("get_history_record")).toHaveLength(0);
    expect(backEnd.named("stream_ocr")).toHaveLength(0);
  });
});

describe("received marks", () => {
  const created = { createdImageIds: ["i1"], createdPasteIds: ["p1"], createdPathIds: ["f1"] };
  it("mark created records while the session is active and clear with it", () => {
    markReceived(created);
    expect([isNewlyReceived("ocr", "i1"), isNewlyReceived("paste", "p1"), isNewlyReceived("path_ref", "f1"), isNewlyReceived("ocr", "p1")]).toEqual([
      true,
      true,
      true,
      false,
    ]);
    observeSyncSession({ state: "connected", invitation: "inv-1" });
    expect(isNewlyReceived("ocr", "i1")).toBe(true);
    observeSyncSession({ state: "connected", invitation: "inv-2" });
    expect(isNewlyReceived("ocr", "i1")).toBe(false);
    markReceived(created);
    observeSyncSession({ state: "stopped", invitation: "inv-2" });
    expect(isNewlyReceived("paste", "p1")).toBe(false);
    markReceived(created);
    expect(isNewlyReceived("paste", "p1")).toBe(false);
    observeSyncSession({ state: "hosting", invitation: "inv-3" });
    markReceived(created);
    resetReceivedMarkers();
    expect(isNewlyReceived("path", "f1")).toBe(false);
  });
});

describe("shown records after a sync change", () => {
  beforeEach(() => {
    resetOpenedForTests();
    resetPreviewForTests();
  });

  it("re-reads the opened and previewed records that changed, closes one that is gone, and leaves others alone", async () => {
    records.set("open", image("open", { result: "new text from the other device" }));
    openHistoryRecord(image("open", { result: "old" }) as never, 1, ["open"]);
    hoverPreview({ kind: "ocr", id: "gone", record: { id: "gone" } });
    await refreshShownSyncedRecords({ receivedIds: ["open", "elsewhere"], archivedIds: ["gone"] });
    expect(openedHistory()?.record.result).toBe("new text from the other device");
    expect(previewState().target).toBeNull();
    expect(backEnd.named("get_history_record").map((c) => c.args.recordId)).toEqual(["open", "gone"]);
  });

  it("a failed read says the list could not be refreshed", async () => {
    openHistoryRecord(image("open") as never, 1, ["open"]);
    backEnd.handlers.get_history_record = () => {
      throw new Error("disk gone");
    };
    await refreshShownSyncedRecords({ receivedIds: ["open"], archivedIds: [] });
    expect(toasts.some((t) => t.text.startsWith("已收到同步内容，但列表刷新失败") && t.text.includes("disk gone"))).toBe(true);
  });
});
