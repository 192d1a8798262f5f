// OCR: whether and with which engine text is recognised, the model server's address and model,
// the built-in engine's layout options, and long-image slicing.
import { Button, Input, InputNumber, Select } from "antd";
import { useState } from "react";
import type { MessageKey } from "../../../i18n/catalogue";
import { OcrRuntimeSelector, PromptTemplateDrawer, useEngineStatus } from "../../../recognition";
import { SettingSelect, SettingSwitch } from "../controls";
import { Section, SettingGroup, SettingRow, SubOptions } from "../layout";
import { LlamaStartConfig } from "./LlamaStartConfig";
import type { TabProps } from "./tabProps";

/** An "http:" address on the loopback host, with no user, path, query or fragment. */
export function isLoopbackAddress(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return false;
  }
  if (url.protocol !== "http:" || url.username || url.password || url.search || url.hash || (url.pathname !== "/" && url.pathname !== "")) return false;
  return url.hostname === "localhost" || url.hostname === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(url.hostname);
}

/** The context length field: digits only; empty stores 0 ("follow Ollama"). */
export const numCtxFromText = (text: string) => {
  const digits = text.replace(/\D/g, "");
  return digits === "" ? 0 : Math.min(131072, Number(digits));
};

export default function OcrTab(p: TabProps) {
  const { t, settings } = p;
  const off = settings.ocr_enabled !== true;
  const engine = String(settings.ocr_engine);
  const remote = engine === "ollama" || engine === "llama_cpp";
  const status = useEngineStatus();
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const hostKey = engine === "llama_cpp" ? "llama_cpp_host" : "ollama_host";
  const modelKey = engine === "llama_cpp" ? "llama_cpp_model" : "selected_model";
  const host = String(settings[hostKey] ?? "");
  const models = status.server.engine === engine ? status.server.models : [];
  return (
    <>
      <Section title={t("settings_ocr_engine")}>
        <SettingGroup label={t("settings_group_recognition_behavior")}>
          <SettingRow title={t("settings_ocr_enabled")} description={t("settings_ocr_enabled_desc")} name="ocr_enabled"
            action={<SettingSwitch p={p} name="ocr_enabled" label={t("settings_ocr_enabled")} />} />
          <SubOptions open>
            <SettingRow title={t("settings_auto_ocr_paste")} description={t("settings_auto_ocr_paste_desc")} name="auto_ocr_on_paste"
              action={<SettingSwitch p={p} name="auto_ocr_on_paste" disabled={off} label={t("settings_auto_ocr_paste")} />} />
            <SettingRow title={t("settings_auto_ocr_receive")} description={t("settings_auto_ocr_receive_desc")} help={t("settings_auto_ocr_receive_help")} name="auto_ocr_on_receive"
              action={<SettingSwitch p={p} name="auto_ocr_on_receive" disabled={off} label={t("settings_auto_ocr_receive")} />} />
          </SubOptions>
        </SettingGroup>
        <SettingGroup label={t("settings_group_engine_configuration")}>
          <SettingRow title={t("settings_ocr_engine")} name="ocr_engine"
            action={<SettingSelect p={p} name="ocr_engine" width={176} disabled={off} label={t("settings_ocr_engine")}
              options={[{ value: "local", label: t("ocr_engine_local") }, { value: "ollama", label: "Ollama" }, { value: "llama_cpp", label: "llama.cpp" }]} />} />
          {engine === "local" && (
            <>
              <p className="settings-note">{t("local_ocr_capability_desc")}</p>
              <SettingRow title={t("settings_local_ocr_reading_order")} help={t("settings_local_ocr_reading_order_help")} name="local_ocr_reading_order"
                action={<SettingSelect p={p} name="local_ocr_reading_order" width={176} disabled={off} label={t("settings_local_ocr_reading_order")}
                  options={(["single_column", "multi_column"] as const).map((v) => ({ value: v, label: t(`settings_local_ocr_reading_order_${v}`) }))} />} />
              <SettingRow title={t("settings_local_ocr_text_format")} help={t("settings_local_ocr_text_format_help")} name="local_ocr_text_format"
                action={<SettingSelect p={p} name="local_ocr_text_format" width={176} disabled={off} label={t("settings_local_ocr_text_format")}
                  options={(["lines", "paragraphs", "single_line", "indented"] as const).map((v) => ({ value: v, label: t(`settings_local_ocr_text_format_${v}`) }))} />} />
            </>
          )}
          {remote && (
            <>
              <SettingRow title={t("settings_default_model")} help={t("settings_model_recommendation")} name={modelKey}
                action={
                  <Select style={{ width: 220 }} allowClear disabled={off} placeholder={t("settings_default_model_placeholder")}
                    value={String(settings[modelKey] ?? "") || undefined} options={models.map((m) => ({ value: m.name, label: m.name }))}
                    onChange={(v) => void p.update(modelKey, v ?? "")} data-setting-control={modelKey} />
                } />
              <SettingRow title={t(engine === "llama_cpp" ? "settings_llama_cpp_host" : "settings_ollama_host")} name={hostKey}
                description={!isLoopbackAddress(host) && (
                  <span className={`settings-service-status status-${status.server.status}`}>
                    <span className="status-dot" aria-hidden="true" /> {t(`model_service_${status.server.status}` as MessageKey)}
                  </span>
                )}
                action={
                  <Input style={{ width: 220 }} value={host} disabled={off} data-setting-control={hostKey}
                    placeholder={engine === "llama_cpp" ? "http://localhost:8080" : "http://localhost:11434"}
                    onChange={(e) => void p.update(hostKey, e.target.value)} />
                } />
              <div className="settings-model-server"><OcrRuntimeSelector t={t} /></div>
              {engine === "llama_cpp" && (
                <SettingRow title={t("settings_llama_cpp_configure")} description={t("settings_llama_cpp_host_desc")} name="llama_cpp_start_config"
                  action={<LlamaStartConfig t={t} disabled={off} />} />
              )}
              {engine === "ollama" && (
                <SettingRow title={t("settings_num_ctx")} help={t("settings_num_ctx_tooltip")} name="ollama_num_ctx"
                  action={
                    <InputNumber<number> style={{ width: 176 }} min={0} max={131072} step={1024} disabled={off}
                      value={Number(settings.ollama_num_ctx) || 0} data-setting-control="ollama_num_ctx"
                      formatter={(v) => (Number(v) === 0 ? t("settings_num_ctx_follow") : String(v ?? ""))}
                      parser={(text) => numCtxFromText(text ?? "")}
                      onChange={(v) => void p.update("ollama_num_ctx", typeof v === "number" ? v : 0)} />
                  } />
              )}
              <SettingRow title={t("prompt_manage_title")} name="custom_prompt_templates"
                action={<Button onClick={() => setTemplatesOpen(true)}>{t("prompt_manage_title")}</Button>} />
            </>
          )}
        </SettingGroup>
        <SettingGroup label={t("settings_group_result_display")}>
          <SettingRow title={t("settings_auto_switch_to_result")} description={t("settings_auto_switch_to_result_desc")} name="auto_switch_to_result"
            action={<SettingSwitch p={p} name="auto_switch_to_result" label={t("settings_auto_switch_to_result")} />} />
        </SettingGroup>
      </Section>
      <Section title={t("settings_ocr_processing")}>
        <SettingRow title={t("settings_enable_segment")} description={t("settings_enable_segment_desc")} name="enable_segment"
          action={<SettingSwitch p={p} name="enable_segment" disabled={off} label={t("settings_enable_segment")} />} />
        <SubOptions open={settings.enable_segment === true}>
          <SettingRow title={t("settings_segment_height")} help={t("settings_segment_height_desc")} name="segment_height"
            action={
              <InputNumber<number> style={{ width: 140 }} min={500} max={5000} step={500} suffix=" px" disabled={off || settings.enable_segment !== true}
                value={Number(settings.segment_height) || 2000} data-setting-control="segment_height"
                onChange={(v) => void p.update("segment_height", typeof v === "number" && Number.isFinite(v) ? v : 2000)} />
            } />
        </SubOptions>
      </Section>
      <PromptTemplateDrawer t={t} open={templatesOpen} onClose={() => setTemplatesOpen(false)} />
    </>
  );
}
