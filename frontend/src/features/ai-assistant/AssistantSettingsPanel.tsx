// The assistant's settings in the settings dialog: the switch, the provider key (shown only
// as its hint), the connection test, the default model and reasoning, and the stored chats.
import { App as AntApp, Button, Input, Popconfirm, Select, Switch, Tag, Typography, type InputRef } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { errorText, useFailureMessages } from "../../feedback/failureNotice";
import { CONVERSATIONS_CHANGED, clearConversations, conversationStats, testConnection, type ReasoningEffort } from "./api";
import { useAssistantSettings } from "../../assistant-state/useAssistantSettings";
import "./assistant.css";

interface Props {
  t: Translator;
  language: string;
  active: boolean;
}

export function AssistantSettingsPanel({ t, language, active }: Props) {
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const { view, error, saving, reload, update } = useAssistantSettings(active);
  const [key, setKey] = useState("");
  const [changing, setChanging] = useState(false);
  const [testing, setTesting] = useState(false);
  const [tested, setTested] = useState<string | null>(null);
  const [stats, setStats] = useState<{ conversationCount: number; messageCount: number } | null>(null);
  const keyField = useRef<InputRef>(null);
  const testTicket = useRef(0);

  const readStats = useCallback(() => {
    conversationStats().then(setStats, (e) => failures.error("settings_load_failed", e));
  }, [message, t]);

  useEffect(() => {
    if (!active) {
      setKey("");
      setChanging(false);
      setTested(null);
      ++testTicket.current;
      return;
    }
    readStats();
    window.addEventListener(CONVERSATIONS_CHANGED, readStats);
    return () => window.removeEventListener(CONVERSATIONS_CHANGED, readStats);
  }, [active, readStats]);

  const showKeyField = !!view && (!view.hasApiKey || changing);
  useEffect(() => {
    if (showKeyField) keyField.current?.focus();
  }, [showKeyField]);

  const saveFailed = (e: unknown) => failures.error("settings_save_failed", e);
  const change = (patch: Parameters<typeof update>[0]) => update(patch).catch(saveFailed);

  const saveKey = async () => {
    const trimmed = key.trim();
    if (!trimmed || !view) return;
    const first = !view.hasApiKey;
    try {
      await update(first ? { apiKey: trimmed, enabled: true } : { apiKey: trimmed });
      setKey("");
      setChanging(false);
      ++testTicket.current;
      setTested(null);
      void message.success(t(first ? "ai_assistant_settings_enabled_toast" : "ai_assistant_settings_key_saved_toast"));
    } catch (e) {
      saveFailed(e);
    }
  };

  const clearKey = async () => {
    try {
      await update({ apiKey: "" });
      void message.success(t("ai_assistant_settings_key_cleared_toast"));
      setChanging(false);
    } catch (e) {
      saveFailed(e);
    }
  };

  const test = async () => {
    if (!view) return;
    const ticket = ++testTicket.current;
    setTesting(true);
    setTested(null);
    try {
      const r = await testConnection({ model: view.model });
      if (ticket !== testTicket.current) return;
      const latency = new Intl.NumberFormat(language.replace("_", "-")).format(r.latencyMs);
      setTested(r.model && r.latencyMs !== undefined ? t("ai_assistant_settings_test_ok", r.model, latency) : t("ai_assistant_settings_test_ok_brief"));
    } catch (e) {
      if (ticket === testTicket.current) setTested(t("ai_assistant_error_generic", errorText(e)));
    } finally {
      if (ticket === testTicket.current) setTesting(false);
    }
  };

  const clearHistory = async () => {
    try {
      const cleared = await clearConversations();
      window.dispatchEvent(new Event(CONVERSATIONS_CHANGED));
      readStats();
      void message.success(t("ai_assistant_settings_history_cleared_toast", cleared));
    } catch (e) {
      saveFailed(e);
    }
  };

  const busy = saving || testing;
  const model = view && ["deepseek-flash", "deepseek-v4-pro"].includes(view.model) ? view.model : "deepseek-flash";
  return (
    <div className="settings-ai-assistant" data-ai-settings>
      {error && (
        <div className="ai-settings-row" data-ai-settings-error>
          <Typography.Text type="danger">{t("settings_save_failed")}: {error}</Typography.Text>
          <Button size="small" onClick={() => void reload()}>{t("retry")}</Button>
        </div>
      )}
      <Typography.Title level={5}>{t("ai_assistant_settings_provider_section")}</Typography.Title>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_enable")}</span>
        <Switch data-ai-enable-switch checked={!!view?.enabled && !!view?.hasApiKey} loading={!view || saving}
          onChange={(on) => { if (on && !view?.hasApiKey) keyField.current?.focus(); else void change({ enabled: on }); }} />
        <Typography.Text type="secondary">{t("ai_assistant_enable_help")}</Typography.Text>
      </div>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_provider_title")}</span>
        <Tag>{t("ai_assistant_settings_provider_deepseek")}</Tag>
        <Typography.Text type="secondary">{t("ai_assistant_settings_provider_desc")}</Typography.Text>
      </div>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_api_key")}</span>
        <span className="ai-key-status" data-ai-key={view?.hasApiKey ? "set" : view?.apiKeyUnreadable ? "unreadable" : "none"} data-ai-key-status>
          {!view ? (error ? t("settings_load_failed") : t("loading"))
            : view.hasApiKey ? t("ai_assistant_settings_api_key_saved", view.apiKeyHint ?? "")
            : view.apiKeyUnreadable ? t("ai_assistant_settings_api_key_unreadable") : t("ai_assistant_settings_api_key_empty")}
        </span>
        {view?.hasApiKey && (
          <>
            <Button size="small" disabled={busy} data-ai-change-key onClick={() => setChanging(true)}>{t("ai_assistant_settings_change_key")}</Button>
            <Button size="small" disabled={busy || !view.enabled} data-ai-test title={t("ai_assistant_settings_test_help")} loading={testing}
              onClick={() => void test()}>{t("ai_assistant_settings_test_connection")}</Button>
            <Popconfirm title={t("ai_assistant_settings_clear_key_confirm")} onConfirm={() => void clearKey()}>
              <Button size="small" danger disabled={busy} data-ai-clear-key>{t("ai_assistant_settings_clear_key")}</Button>
            </Popconfirm>
          </>
        )}
      </div>
      {tested && <div className="ai-settings-row" data-ai-test-result>{tested}</div>}
      {showKeyField && (
        <div className="ai-settings-row">
          <Input.Password ref={keyField} data-ai-key-input value={key} style={{ maxWidth: 360 }} autoComplete="off"
            placeholder={t(view?.hasApiKey ? "ai_assistant_settings_new_key_placeholder" : "ai_assistant_settings_api_key_placeholder")}
            onChange={(e) => setKey(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) void saveKey();
              if (e.key === "Escape" && changing) { setChanging(false); setKey(""); void reload(); }
            }} />
          <Button type="primary" data-ai-save-key disabled={!key.trim() || busy} loading={saving} onClick={() => void saveKey()}>
            {t(view?.hasApiKey ? "ai_assistant_settings_save_key" : "ai_assistant_settings_save_enable")}
          </Button>
        </div>
      )}

      <Typography.Title level={5}>{t("ai_assistant_settings_defaults_section")}</Typography.Title>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_default_model")}</span>
        <Select size="small" value={model} disabled={!view} data-ai-default-model style={{ minWidth: 180 }}
          options={[{ value: "deepseek-flash", label: "DeepSeek Flash" }, { value: "deepseek-v4-pro", label: "DeepSeek V4 Pro" }]}
          onChange={(v) => { ++testTicket.current; setTested(null); void change({ model: v }); }} />
        <Typography.Text type="secondary">{t(model === "deepseek-v4-pro" ? "ai_assistant_model_pro_desc" : "ai_assistant_model_flash_desc")}</Typography.Text>
      </div>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_default_thinking")}</span>
        <Switch checked={view?.thinkingEnabled ?? true} disabled={!view} onChange={(v) => void change({ thinkingEnabled: v })} />
        <Typography.Text type="secondary">{t("ai_assistant_thinking_help")}</Typography.Text>
      </div>
      {(view?.thinkingEnabled ?? true) && (
        <div className="ai-settings-row">
          <span>{t("ai_assistant_settings_default_effort")}</span>
          <Select<ReasoningEffort> size="small" value={view?.reasoningEffort ?? "high"} disabled={!view} style={{ minWidth: 120 }}
            options={[{ value: "low", label: t("ai_assistant_effort_low") }, { value: "high", label: t("ai_assistant_effort_high") }, { value: "max", label: t("ai_assistant_effort_max") }]}
            onChange={(v) => void change({ reasoningEffort: v })} />
        </div>
      )}

      <Typography.Title level={5}>{t("ai_assistant_settings_permissions_section")}</Typography.Title>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_shared_permissions")}</span>
        <Typography.Text type="secondary">{t("ai_assistant_settings_shared_permissions_desc")}</Typography.Text>
        <Button size="small" onClick={() => {
          document.querySelector<HTMLElement>(".dialog-settings .ant-modal-close")?.click();
          window.dispatchEvent(new CustomEvent("tessmark:open-ai-access", { detail: { tab: "settings" } }));
        }}>{t("ai_assistant_settings_open_ai_access")}</Button>
      </div>
      <div className="ai-settings-row">
        <span>{t("ai_assistant_settings_history_title")}</span>
        <span data-ai-history-stats>{t("ai_assistant_settings_history_stats", stats?.conversationCount ?? "—", stats?.messageCount ?? "—")}</span>
        {(stats?.conversationCount ?? 0) > 0 && (
          <Popconfirm title={t("ai_assistant_settings_clear_history_confirm")} description={t("ai_assistant_settings_clear_history_desc")} onConfirm={() => void clearHistory()}>
            <Button size="small" danger data-ai-clear-history>{t("ai_assistant_settings_clear_history")}</Button>
          </Popconfirm>
        )}
      </div>
    </div>
  );
}
