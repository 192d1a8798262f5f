// The OCR runtime selector of the control bar: the engine and model, whether the engine can work
// now, and the controls that start or stop a local model server and load or release its model.
import { Badge, Button, Select, Space, Tooltip } from "antd";
import { ReloadOutlined } from "@ant-design/icons";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { MessageKey, Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { toast } from "../feedback/toast";
import {
  checkModelServer,
  engineStatus,
  ensureLocalEngine,
  hostFor,
  loadLocalModelName,
  isLocalModelHost,
  modelStateIssue,
  modelStateOf,
  refreshModelState,
  setModelState,
  setStartingOllama,
  subscribeEngineStatus,
} from "./engineStatus";
import { getModelServiceStartFailure, loadOcrModel, releaseOcrModel, startLlamaCppService, startOllamaService, stopModelService } from "./api";
import { engineHost, engineModel, engineModelKey, isRemoteEngine, updateSetting, useSettings } from "../app-settings";

const ENGINES = [
  { value: "local", label: "ocr_engine_local" },
  { value: "ollama", label: "ocr_engine_ollama" },
  { value: "llama_cpp", label: "ocr_engine_llama_cpp" },
] as const;

const SERVICE_ERRORS: Array<[string, MessageKey]> = [
  ["OLLAMA_NOT_INSTALLED", "msg_ollama_not_installed"],
  ["LLAMA_LAUNCH_CONFIG_REQUIRED", "msg_llama_launch_config_required"],
  ["LLAMA_EXECUTABLE_MISSING", "msg_llama_executable_missing"],
  ["LLAMA_PRESET_MISSING", "msg_llama_preset_missing"],
  ["LLAMA_PRESET_AUTOLOAD", "msg_llama_preset_autoload"],
  ["MODEL_SERVICE_PORT_IN_USE", "msg_model_service_port_in_use"],
];
const RELEASE_ERRORS: Array<[string, MessageKey]> = [
  ["LLAMA_ROUTER_REQUIRED", "msg_model_release_router_required"],
  ["MODEL_LOADING", "msg_model_release_loading"],
  ["MODEL_STILL_LOADED", "msg_model_release_still_loaded"],
  ["MODEL_SERVICE_EXTERNAL", "msg_model_service_external"],
];

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useEngineStatus() {
  return useSyncExternalStore(subscribeEngineStatus, engineStatus);
}

/** The status dot's tone and text, in the order the selector reports them. */
function statusOf(t: Translator, s: ReturnType<typeof useSettings>["settings"], status: ReturnType<typeof engineStatus>): { tone: "success" | "warning" | "error" | "processing"; text: string } {
  if (!s.ocr_enabled) return { tone: "warning", text: t("ocr_disabled_label") };
  if (s.ocr_engine === "local") {
    if (status.local.phase === "ready") return { tone: "success", text: t("local_ocr_ready") };
    if (status.local.phase === "error") return { tone: "error", text: `${t("local_ocr_load_failed")} ${status.local.message}` };
    return { tone: "processing", text: t("local_ocr_loading") };
  }
  const host = hostFor(s.ocr_engine, engineHost(s));
  const server = status.server.engine === s.ocr_engine && status.server.host === host ? status.server : { status: "checking" as const, models: [] };
  if (server.status === "checking") return { tone: "processing", text: t("model_service_checking") };
  if (server.status === "offline") return { tone: "error", text: t("model_service_offline") };
  if (server.models.length === 0) return { tone: "warning", text: t("msg_no_models") };
  const model = engineModel(s);
  if (!model || !server.models.some((m) => m.name === model)) return { tone: "warning", text: t("msg_select_model") };
  const issue = modelStateIssue(modelStateOf(s.ocr_engine, host, model));
  if (issue) return { tone: "warning", text: t(issue) };
  return { tone: "success", text: `${t("model_service_online")} · ${server.models.length}` };
}

/**
 * Keeps the engine status current for the whole main window: the check runs when OCR, the
 * engine, its host or model change, and silently when the window comes back into focus.
 */
export function useEngineChecks(): void {
  const { settings: s, loaded } = useSettings();
  const host = hostFor(s.ocr_engine, engineHost(s));
  const model = engineModel(s);
  useEffect(() => {
    if (!loaded || !s.ocr_enabled) return;
    if (s.ocr_engine === "local") void ensureLocalEngine();
    else void checkModelServer();
  }, [loaded, s.ocr_enabled, s.ocr_engine, host, model]);
  useEffect(() => {
    const onFocus = () => {
      if (document.visibilityState === "visible") void checkModelServer({ silent: true });
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
}

export function OcrRuntimeSelector(props: { t: Translator }) {
  const { t } = props;
  const { settings: s, loaded } = useSettings();
  const status = useEngineStatus();
  useEffect(() => {
    void loadLocalModelName();
  }, []);
  const [serviceBusy, setServiceBusy] = useState<"start" | "stop" | null>(null);
  const remote = isRemoteEngine(s.ocr_engine);
  const host = hostFor(s.ocr_engine, engineHost(s));
  const model = engineModel(s);
  const numCtx = s.ocr_engine === "ollama" ? Number(s.ollama_num_ctx) || 0 : 0;

  const engineRef = useRef({ engine: s.ocr_engine, host });
  engineRef.current = { engine: s.ocr_engine, host };
  const sameServer = (engine: string, h: string) => engineRef.current.engine === engine && engineRef.current.host === h;

  const serviceError = (error: unknown) => {
    const text = errorText(error);
    const known = SERVICE_ERRORS.find(([code]) => text.includes(code));
    toast({ kind: "error", text: known ? t(known[1]) : t("msg_model_service_operation_failed", text) });
  };

  const startFailure = async (engine: string, h: string): Promise<string | null> => {
    try {
      const failure = await getModelServiceStartFailure({ engine, host: h });
      return failure ? t("msg_model_service_exited_detail", failure.detail ?? "", failure.log_path ?? "") : null;
    } catch {
      return null;
    }
  };

  const toggleService = useCallback(async () => {
    if (serviceBusy) return;
    const engine = s.ocr_engine;
    const h = host;
    const starting = status.server.status !== "online";
    setServiceBusy(starting ? "start" : "stop");
    try {
      if (!starting) await stopModelService({ engine, host: h });
      else if (engine === "ollama") {
        if (!isLocalModelHost(h)) {
          toast({ kind: "warning", text: t("msg_ollama_start_local_only") });
          return;
        }
        setStartingOllama(true);
        await startOllamaService({ host: h });
      } else await startLlamaCppService({ host: h });
      for (let round = 0; round < 20; round++) {
        if (!sameServer(engine, h)) return;
        await checkModelServer({ silent: true });
        const now = engineStatus().server.status;
        if (starting ? now === "online" : now === "offline") {
          toast({ kind: "success", text: t(starting ? "msg_model_service_started_load_model" : "msg_model_service_stopped") });
          return;
        }
        if (starting) {
          const exited = await startFailure(engine, h);
          if (exited) {
            toast({ kind: "error", text: exited });
            return;
          }
        }
        await sleep(350);
      }
      toast({ kind: "warning", text: t("msg_model_service_state_timeout") });
    } catch (error) {
      serviceError(error);
    } finally {
      setStartingOllama(false);
      setServiceBusy(null);
    }
  }, [serviceBusy, s.ocr_engine, host, status.server.status, t]);

  const entry = modelStateOf(s.ocr_engine, host, model);
  const toggleModel = async () => {
    const engine = s.ocr_engine;
    if (modelStateOf(engine, host, model).busy) return;
    const loading = entry.state !== "loaded";
    setModelState(engine, host, model, { busy: loading ? "load" : "release" });
    try {
      await (loading ? loadOcrModel : releaseOcrModel)({ engine, host, model, numCtx });
      toast({ kind: "success", text: loading ? t("msg_model_loaded_name", model) : t("msg_model_released_name", model) });
    } catch (error) {
      const text = errorText(error);
      const known = loading ? undefined : RELEASE_ERRORS.find(([code]) => text.includes(code));
      toast({ kind: "error", text: known ? t(known[1]) : t(loading ? "msg_model_load_failed_detail" : "msg_model_release_failed_detail", text) });
    } finally {
      await refreshModelState(engine, host, model);
      setModelState(engine, host, model, { busy: null });
    }
  };

  const dot = statusOf(t, s, status);
  const server = status.server.engine === s.ocr_engine && status.server.host === host ? status.server : null;
  return (
    <Space size="small" className="ocr-runtime-selector" data-engine={s.ocr_engine} data-status={remote ? (server?.status ?? "checking") : status.local.phase}>
      <Tooltip title={dot.text}>
        <Badge status={dot.tone} />
      </Tooltip>
      <Select
        size="small"
        style={{ minWidth: 150 }}
        value={s.ocr_engine}
        disabled={!loaded}
        onChange={(engine) => void updateSetting("ocr_engine", engine)}
        options={ENGINES.map((e) => ({ value: e.value, label: t(e.label) }))}
        aria-label={t("ocr_engine_label")}
      />
      {remote ? (
        <Select
          size="small"
          style={{ minWidth: 160 }}
          value={model || undefined}
          placeholder={t("msg_select_model")}
          status={server?.status === "offline" ? "error" : undefined}
          listHeight={192}
          popupMatchSelectWidth={210}
          onChange={(value) => void updateSetting(engineModelKey(s.ocr_engine), value)}
          options={(server?.models ?? []).map((m) => ({ value: m.name, label: m.name }))}
          aria-label={t("msg_select_model")}
        />
      ) : (
        <span className="ocr-runtime-model">{status.local.model}</span>
      )}
      <Tooltip title={t("refresh")}>
        <Button
          size="small"
          icon={<ReloadOutlined />}
          aria-label={t("refresh")}
          onClick={() => (remote ? void checkModelServer({ forceRefresh: true }) : void ensureLocalEngine(true))}
        />
      </Tooltip>
      {remote && isLocalModelHost(host) && (
        <Button size="small" loading={serviceBusy !== null} onClick={() => void toggleService()} className="model-service-toggle">
          {serviceBusy === "stop" ? t("model_service_stopping_label") : serviceBusy === "start" ? t("model_service_starting") : server?.status === "online" ? t("stop_model_service") : t("ollama_start_switch")}
        </Button>
      )}
      {remote && server?.status === "online" && model && (
        <Button
          size="small"
          className="model-memory-toggle"
          loading={entry.busy === "load" || entry.busy === "release"}
          disabled={entry.state === "loading" || (!entry.can_manage && entry.state !== "unknown")}
          onClick={() => void toggleModel()}
        >
          {entry.state === "loaded" ? t("release_model") : t("load_model")}
        </Button>
      )}
    </Space>
  );
}
