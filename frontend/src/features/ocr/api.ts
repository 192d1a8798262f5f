// The result tab's and the engine controls' commands: deleting a stored version of a record,
// starting and stopping a model server, and loading or releasing its model (recognition itself is
// the shared recognition/ layer's).
import { command } from "../../ipc";
import type { ImageHistoryItem } from "../../record-lists";
import type { ModelServer } from "../../recognition/api";

/** Answers the record without that version. */
export const deleteHistoryVersion = command<{ recordId: string; versionId: string }, ImageHistoryItem | null>("delete_history_version");

export const getModelServiceStartFailure = command<ModelServer, { detail?: string; log_path?: string } | null>(
  "get_model_service_start_failure",
);
export const stopModelService = command<ModelServer, null>("stop_model_service");
export const startOllamaService = command<{ host: string }>("start_ollama_service");
export const startLlamaCppService = command<{ host: string }, number>("start_llama_cpp_service");
export const loadOcrModel = command<ModelServer & { model: string; numCtx: number }>("load_ocr_model");
export const releaseOcrModel = command<ModelServer & { model: string; numCtx: number }, null>("release_ocr_model");
