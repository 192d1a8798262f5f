// The OCR engines as the main window sees them: the built-in engine's phase, the model server's
// reachability and model list, and a cache of each model's memory state. The capture and OCR
// flows read this to decide whether a recognition can run now, later, or not at all.
import type { MessageKey } from "../i18n/catalogue";
import { checkModelServer as checkModelServerCommand, getOcrModelState, initializeLocalOcr, localOcrStatus } from "./api";
import { listenerSet } from "../state/listenerSet";
import { currentSettings, engineHost, engineModel, engineModelKey, isRemoteEngine, saveSettings, settingsLoaded } from "../app-settings";

export type LocalPhase = "cold" | "loading" | "ready" | "error";
export type ServerStatus = "checking" | "online" | "offline";
export type ModelState = "loaded" | "unloaded" | "loading" | "unknown";
export type ModelBusy = "load" | "release" | "start" | "stop" | null;

export interface ServerModel {
  name: string;
  family?: string;
  model_path?: string;
  [key: string]: unknown;
}

export interface EngineStatus {
  local: { phase: LocalPhase; model: string; message: string };
  server: { status: ServerStatus; models: ServerModel[]; engine: string; host: string };
  // Set while the one-click Ollama start waits for the server.
  startingOllama: boolean;
}

export interface ModelStateEntry {
  state: ModelState;
  can_manage: boolean;
  busy: ModelBusy;
}

/** The built-in models' name until the back end names the ones it ships. */
export const LOCAL_MODEL_NAME = "PP-OCRv6 Small";
export const DEFAULT_HOSTS: Record<string, string> = { ollama: "http://localhost:11434", llama_cpp: "http://localhost:8080" };

let status: EngineStatus = {
  local: { phase: "cold", model: LOCAL_MODEL_NAME, message: "" },
  server: { status: "checking", models: [], engine: "", host: "" },
  startingOllama: false,
};
const listeners = listenerSet();
const modelStates = new Map<string, ModelStateEntry>();
const modelLists = new Map<string, ServerModel[]>();
let checkCounter = 0;

function changed(): void {
  listeners.notify();
}

export function subscribeEngineStatus(listener: () => void): () => void {
  return listeners.subscribe(listener);
}
export const engineStatus = (): EngineStatus => status;

function setStatus(patch: Partial<EngineStatus>): void {
  status = { ...status, ...patch };
  changed();
}

/** The host of an engine: the setting, or the engine's local default when it is empty. */
export function hostFor(engine: string, configured: string): string {
  const trimmed = (configured ?? "").trim();
  return trimmed || DEFAULT_HOSTS[engine] || DEFAULT_HOSTS.ollama;
}
const hostKey = (host: string) => host.replace(/\/+$/, "");
const stateKey = (engine: string, host: string, model: string) => `${engine}\n${hostKey(host)}\n${model}`;

export function modelStateOf(engine: string, host: string, model: string): ModelStateEntry {
  return modelStates.get(stateKey(engine, host, model)) ?? { state: "unknown", can_manage: false, busy: null };
}
export function setModelState(engine: string, host: string, model: string, patch: Partial<ModelStateEntry>): void {
  const key = stateKey(engine, host, model);
  modelStates.set(key, { ...modelStateOf(engine, host, model), ...patch });
  changed();
}
export function modelListOf(engine: string, host: string): ServerModel[] {
  return modelLists.get(`${engine}\n${hostKey(host)}`) ?? [];
}

/** What keeps the chosen model from use, as a message key, or null. */
export function modelStateIssue(entry: ModelStateEntry): MessageKey | null {
  if (entry.busy === "release" || entry.busy === "stop") return "start_ocr_disabled_engine";
  if (entry.state === "loading") return "model_loading";
  if (entry.state === "unloaded") return "msg_model_not_loaded";
  if (entry.state === "unknown") return "model_unknown";
  return null;
}

/** Reads a model state answer; an unknown state or a non-boolean can_manage counts as unknown. */
export function readModelState(answer: unknown): { state: ModelState; can_manage: boolean } {
  const a = (answer ?? {}) as { state?: unknown; can_manage?: unknown };
  const known = ["loaded", "unloaded", "loading", "unknown"].includes(a.state as string) && typeof a.can_manage === "boolean";
  return known ? { state: a.state as ModelState, can_manage: a.can_manage as boolean } : { state: "unknown", can_manage: false };
}

export async function refreshModelState(engine: string, host: string, model: string): Promise<void> {
  if (!model) return;
  try {
    setModelState(engine, host, model, readModelState(await getOcrModelState({ engine, host, model })));
  } catch (error) {
    console.error("Model state check failed", error);
    setModelState(engine, host, model, { state: "unknown", can_manage: false });
  }
}

/** Picks the model to use from a list: the selected one if listed, else a GLM-OCR one, else the first. */
export function chooseModel(models: ServerModel[], selected: string): string {
  if (models.some((m) => m.name === selected)) return selected;
  return (models.find((m) => /glm-ocr/i.test(m.name)) ?? models[0])?.name ?? "";
}

/** Starts the built-in engine when OCR uses it and it is not ready. */
export async function ensureLocalEngine(force = false): Promise<void> {
  const s = currentSettings();
  if (!force && (!s.ocr_enabled || s.ocr_engine !== "local")) return;
  if (status.local.phase === "ready" || status.local.phase === "loading") return;
  setStatus({ local: { ...status.local, phase: "loading", message: "" } });
  try {
    const answer = await initializeLocalOcr({ captureId: null });
    const phase: LocalPhase = answer?.phase && ["cold", "loading", "ready", "error"].includes(answer.phase) ? answer.phase : "error";
    setStatus({ local: { phase, model: answer?.model || status.local.model, message: answer?.message ?? "" } });
  } catch (error) {
    setStatus({ local: { ...status.local, phase: "error", message: String(error instanceof Error ? error.message : error) } });
  }
}

/** Reads the name of the built-in models the back end ships, for the engine picker. */
export async function loadLocalModelName(): Promise<void> {
  try {
    const answer = await localOcrStatus();
    if (answer?.model && answer.model !== status.local.model) setStatus({ local: { ...status.local, model: answer.model } });
  } catch (error) {
    console.error("Local OCR status check failed", error);
  }
}

/** Checks the selected model server; `silent` keeps the status from showing "checking". */
export async function checkModelServer(options: { silent?: boolean; forceRefresh?: boolean } = {}): Promise<void> {
  const s = currentSettings();
  if (!settingsLoaded() || !s.ocr_enabled || !isRemoteEngine(s.ocr_engine)) return;
  const engine = s.ocr_engine;
  const host = hostFor(engine, engineHost(s));
  const mine = ++checkCounter;
  const sameServer = status.server.engine === engine && status.server.host === host;
  if (!options.silent || !sameServer) {
    setStatus({ server: { status: "checking", models: sameServer ? status.server.models : [], engine, host } });
  }
  let models: ServerModel[] | null = null;
  try {
    const answer = await checkModelServerCommand({ engine, host });
    models = Array.isArray(answer) ? answer.filter((m) => m && typeof m.name === "string") : [];
  } catch (error) {
    console.error("Model server check failed", error);
  }
  if (mine !== checkCounter) return;
  if (models === null) {
    modelLists.set(`${engine}\n${hostKey(host)}`, []);
    setStatus({ server: { status: "offline", models: [], engine, host } });
    return;
  }
  modelLists.set(`${engine}\n${hostKey(host)}`, models);
  const selected = engineModel(s);
  if (models.length > 0) {
    const chosen = chooseModel(models, selected);
    if (chosen !== selected) await saveSettings({ [engineModelKey(engine)]: chosen });
    await refreshModelState(engine, host, chosen);
  } else if (options.forceRefresh && selected) {
    await saveSettings({ [engineModelKey(engine)]: "" });
  }
  if (mine !== checkCounter) return;
  setStatus({ server: { status: "online", models, engine, host } });
}

/** Whether a recognition with the current settings can run: "ready", "wait" (still starting) or a reason. */
export type Readiness = { kind: "ready" } | { kind: "wait" } | { kind: "unavailable"; reason: MessageKey };

export function engineReadiness(): Readiness {
  const s = currentSettings();
  if (s.ocr_engine === "local") {
    const phase = status.local.phase;
    if (phase === "ready") return { kind: "ready" };
    if (phase === "cold" || phase === "loading") return { kind: "wait" };
    return { kind: "unavailable", reason: "msg_local_ocr_not_ready" };
  }
  const host = hostFor(s.ocr_engine, engineHost(s));
  const current = status.server.engine === s.ocr_engine && status.server.host === host ? status.server.status : "checking";
  if (current === "checking") return { kind: "wait" };
  if (current === "offline") return status.startingOllama && s.ocr_engine === "ollama" ? { kind: "wait" } : { kind: "unavailable", reason: "model_service_offline" };
  const model = engineModel(s);
  if (!model) return { kind: "unavailable", reason: "msg_select_model" };
  return { kind: "ready" };
}

/** Test seam: a fresh page's engine state. */
export function resetEngineStatusForTests(): void {
  status = {
    local: { phase: "cold", model: LOCAL_MODEL_NAME, message: "" },
    server: { status: "checking", models: [], engine: "", host: "" },
    startingOllama: false,
  };
  modelStates.clear();
  modelLists.clear();
  checkCounter = 0;
  changed();
}

export function setStartingOllama(starting: boolean): void {
  setStatus({ startingOllama: starting });
}

/** A plain-HTTP address of this machine (localhost, [::1] or 127.x.x.x) with the root path. */
export function isLocalModelHost(host: string): boolean {
  let url: URL;
  try {
    url = new URL(host);
  } catch {
    return false;
  }
  if (url.protocol !== "http:" || url.username || url.password || url.search || url.hash) return false;
  if (url.pathname !== "/" && url.pathname !== "") return false;
  // An explicit port must be 1..65535 (URL already refuses larger ones).
  if (url.port !== "" && Number(url.port) < 1) return false;
  const name = url.hostname.toLowerCase();
  return name === "localhost" || name === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name);
}
