// The recognition commands: the built-in engine, the model servers and their models, the
// streamed recognition of a model server, and the image records the queue reads and writes.
import { Channel, command, rawCommand, type CommandCall } from "../ipc";
import { getHistoryRecordCommand } from "../records";
import type { LocalPhase, ServerModel } from "./engineStatus";
import type { HistoryRecord } from "./ocrQueue";

export interface LocalEngineStatus {
  phase?: LocalPhase;
  model?: string;
  message?: string;
}
/** The text blocks of one recognised image; the assembler checks each block. */
export interface LocalOcrAnswer {
  blocks?: unknown;
}
export interface ModelServer {
  engine: string;
  host: string;
}

export const initializeLocalOcr = command<{ captureId: string | null }, LocalEngineStatus | null>("initialize_local_ocr");
export const localOcrStatus = command<void, LocalEngineStatus | null>("local_ocr_status");
export const recognizeLocalOcrFile = command<
  { request: { path: string | null; assetFilePk: number | null; requestId: string; captureId: string | null } },
  LocalOcrAnswer | null
>("recognize_local_ocr_file");
// Headers: x-ocr-request-id, x-capture-id.
export const recognizeLocalOcrBinary = rawCommand<LocalOcrAnswer | null>("recognize_local_ocr_binary");

/** A model server's recognition; the channel carries the text as it arrives, the answer is all of it. */
export const streamOcr = command<
  ModelServer & {
    requestId: string;
    captureId: string | null;
    model: string;
    prompt: string;
    images: string[];
    imageIds: string[];
    numCtx: number;
    ocrProfile: string | null;
    onEvent: Channel<{ kind?: string; text?: string }>;
  },
  string
>("stream_ocr");
export const cancelOcr = command<{ requestId: string }, null>("cancel_ocr");
export const finishOcrRequest = command<{ requestId: string }, null>("finish_ocr_request");

export const checkModelServer = command<ModelServer, ServerModel[]>("check_model_server");
export const getModelServiceStartFailure = command<ModelServer, { detail?: string; log_path?: string } | null>(
  "get_model_service_start_failure",
);
export const stopModelService = command<ModelServer, null>("stop_model_service");
export const startOllamaService = command<{ host: string }>("start_ollama_service");
export const startLlamaCppService = command<{ host: string }, number>("start_llama_cpp_service");
export const loadOcrModel = command<ModelServer & { model: string; numCtx: number }>("load_ocr_model");
export const releaseOcrModel = command<ModelServer & { model: string; numCtx: number }, null>("release_ocr_model");
export const getOcrModelState = command<ModelServer & { model: string }, { state?: unknown; can_manage?: unknown } | null>(
  "get_ocr_model_state",
);

/** What a record write answers: the saved record, and the rows the history lists take over. */
export type HistoryWriteAnswer = { savedRecord?: HistoryRecord; upserted?: unknown } | null;
export const getHistoryRecord = getHistoryRecordCommand as CommandCall<{ recordId: string }, HistoryRecord | null>;
export const createHistoryRecord = command<{ record: HistoryRecord; captureId: string | null }, HistoryWriteAnswer>(
  "create_history_record",
);
export const updateHistoryRecord = command<{ record: HistoryRecord; moveToFront: boolean }, HistoryWriteAnswer>(
  "update_history_record",
);
