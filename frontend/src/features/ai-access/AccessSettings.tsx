// The settings side of the AI access panel: connection management (switch, copy of the client
// configuration, port, key reset), the workspaces agents may reach and what they may read, and
// the actions they may take. Every change goes through one save at a time; a failure shows its
// text and leaves the last answer in force.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Card, Checkbox, Input, Popconfirm, Space, Spin, Switch, Typography } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import {
  configureAiAccess,
  getAiAccessSettings,
  getAiClientConfig,
  getAssistantSettings,
  updateAssistantSettings,
  onAiAccessChanged,
  parsePort,
  resetAiAccessToken,
  writeClipboardText,
  type AiAccessSettings,
  type AiPermissions,
  type AssistantView,
} from "./api";
import { Examples } from "./Examples";
import { actionWarnings } from "./capabilityRules";
import { CountLine, FolderPicker, RecordFilterSection, countedOf, useRecordCounts, type RecordFilter } from "./RecordScope";
import "./ai-access.css";

type Workspace = "images" | "paste" | "references" | "transfer";
type ActionKey = keyof AiPermissions["actions"];

const WORKSPACES: { key: Workspace; label: MessageKey; summary: MessageKey }[] = [
  { key: "images", label: "ai_permission_images", summary: "ai_summary_images" },
  { key: "paste", label: "ai_permission_paste", summary: "ai_summary_paste" },
  { key: "references", label: "ai_permission_references", summary: "ai_summary_references" },
  { key: "transfer", label: "ai_permission_transfer", summary: "ai_summary_transfer" },
];

// The action matrix: top-level grants and members of `actions`.
const ACTIONS: { category: MessageKey; items: { key: "groups" | "tags" | "favorites" | "readNotes" | ActionKey; label: MessageKey }[] }[] = [
  { category: "ai_action_category_read", items: [{ key: "readNotes", label: "ai_permission_readNotes" }] },
  { category: "ai_action_category_records", items: [
    { key: "createRecords", label: "ai_action_createRecords" },
    { key: "editText", label: "ai_action_editText" },
  ] },
  { category: "ai_action_category_tags", items: [
    { key: "tags", label: "ai_action_tags" },
    { key: "removeTags", label: "ai_action_removeTags" },
  ] },
  { category: "ai_action_category_favorites", items: [
    { key: "favorites", label: "ai_action_favorites" },
    { key: "removeFavorites", label: "ai_action_removeFavorites" },
  ] },
  { category: "ai_action_category_groups", items: [
    { key: "groups", label: "ai_action_groups" },
    { key: "manageGroups", label: "ai_action_manageGroups" },
  ] },
  { category: "ai_action_category_pins", items: [{ key: "managePins", label: "ai_action_managePins" }] },
  { category: "ai_action_category_cleanup", items: [{ key: "suggestCleanup", label: "ai_action_suggestCleanup" }] },
];

const TOP_LEVEL = new Set(["groups", "tags", "favorites", "readNotes"]);

// The line under an action checkbox that says what it covers, with its help where it has one.
const DETAILS: Partial<Record<string, { text: MessageKey; help?: MessageKey }>> = {
  createRecords: { text: "ai_action_createRecords_detail" },
  editText: { text: "ai_action_editText_detail" },
  manageGroups: { text: "ai_action_groups_detail", help: "ai_action_groups_help" },
  managePins: { text: "ai_action_pins_detail" },
  suggestCleanup: { text: "ai_action_cleanup_detail", help: "ai_action_cleanup_help" },
};

function grantOf(p: AiPermissions, key: string): boolean {
  return TOP_LEVEL.has(key) ? Boolean((p as unknown as Record<string, boolean>)[key]) : p.actions[key as ActionKey];
}

function withGrant(p: AiPermissions, key: string, on: boolean): AiPermissions {
  if (TOP_LEVEL.has(key)) return { ...p, [key]: on };
  return { ...p, actions: { ...p.actions, [key]: on } };
}

function portErrorText(t: Translator, error: string): string {
  if (error === "TRANSFER_AI_PORT_UNAVAILABLE") return t("lan_ai_port_error");
  if (error === "TRANSFER_AI_PORT_INVALID") return t("lan_ai_port_invalid");
  return t("lan_ai_settings_error");
}

function openModelSettings() {
  window.dispatchEvent(new CustomEvent("tessmark:open-ai-model-settings"));
}

function BuiltinBar({ t, assistant, onSwitch }: {
  t: Translator;
  assistant: AssistantView | "failed" | null;
  onSwitch: (on: boolean) => void;
}) {
  const view = assistant && assistant !== "failed" ? assistant : null;
  const state = assistant === "failed" ? t("lan_ai_builtin_unavailable") : !view ? t("lan_ai_builtin_loading")
    : view.hasApiKey ? t("lan_ai_builtin_configured") : t("lan_ai_builtin_unconfigured");
  return (
    <Space data-testid="ai-builtin-bar">
      <Typography.Text strong>{t("lan_ai_builtin_bar_title")}</Typography.Text>
      <Switch size="small" data-testid="ai-builtin-enabled" checked={Boolean(view?.enabled && view.hasApiKey)} disabled={!view}
        onChange={onSwitch} />
      <Typography.Text type="secondary" data-testid="ai-builtin-state">{state}</Typography.Text>
      <Button size="small" type={view && !view.hasApiKey ? "primary" : "default"} data-ai-model-settings onClick={openModelSettings}>
        {t("lan_ai_open_model_settings")}
      </Button>
    </Space>
  );
}

export function AccessSettings({ t, section, onLock }: {
  t: Translator;
  section: "settings" | "actions";
  // Told whether the tabs must stay put: a port edit is open or a save runs.
  onLock?: (locked: boolean) => void;
}) {
  const [settings, setSettings] = useState<AiAccessSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [portText, setPortText] = useState<string | null>(null);
  const busy = useRef(false);
  const [preview, setPreview] = useState<[string, string] | null>(null);
  const [examples, setExamples] = useState(false);
  const locked = portText !== null || saving !== null;
  useEffect(() => onLock?.(locked), [locked, onLock]);
  // Escape while the port is edited cancels the edit, not the panel.
  useEffect(() => {
    if (portText === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.stopPropagation();
      event.preventDefault();
      setPortText(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [portText]);
  // The built-in assistant keeps its own settings file; null until read, "failed" after a failed read.
  const [assistant, setAssistant] = useState<AssistantView | "failed" | null>(null);
  useEffect(() => {
    getAssistantSettings().then(setAssistant, () => setAssistant("failed"));
  }, [section]);
  const diagnosis = assistant && assistant !== "failed" ? assistant.allowSettingsDiagnosis : null;
  const updateAssistant = (patch: Partial<Pick<AssistantView, "enabled" | "allowSettingsDiagnosis">>) =>
    updateAssistantSettings({ patch }).then(setAssistant, () => toast({ kind: "error", text: t("lan_ai_settings_error") }));
  // Read while the data scope shows and no filter save runs; again whenever the saved filter changes.
  const counts = useRecordCounts(JSON.stringify(settings?.recordFilter ?? null),
    section === "settings" && settings !== null && saving !== "record-filter");

  const load = useCallback(() => {
    setLoadError(null);
    getAiAccessSettings().then(setSettings, (error) => setLoadError(errorText(error)));
  }, []);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    // Subscribe first, then read: an event between the two cannot be lost.
    onAiAccessChanged((next) => setSettings(next)).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
        load();
      },
      (error) => setLoadError(errorText(error)),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [load]);

  // One save at a time; the control that saves shows the spinner.
  const save = useCallback(async (control: string, run: () => Promise<AiAccessSettings>, onError?: (e: string) => void) => {
    if (busy.current) return;
    busy.current = true;
    setSaving(control);
    try {
      setSettings(await run());
    } catch (error) {
      const text = errorText(error);
      if (onError) onError(text);
      else toast({ kind: "error", text: `${t("lan_ai_settings_error")} ${text}` });
    } finally {
      busy.current = false;
      setSaving(null);
    }
  }, [t]);

  if (!settings) {
    if (loadError)
      return <Alert type="error" showIcon message={t("lan_ai_settings_unavailable")} description={loadError}
        action={<Button size="small" onClick={load}>{t("retry")}</Button>} />;
    return <Spin tip={t("lan_ai_loading")}><div style={{ minHeight: 80 }} /></Spin>;
  }

  const base = { enabled: settings.aiEnabled, allowedFolders: settings.allowedFolders };
  const savePermissions = (control: string, permissions: AiPermissions) =>
    save(control, () => configureAiAccess({ ...base, permissions }));
  const p = settings.permissions;
  const filter = settings.recordFilter as unknown as RecordFilter;
  // Answers whether the save went through; a failure keeps the last saved filter in force.
  const saveFilter = (next: RecordFilter) => {
    let ok = false;
    return save("record-filter", async () => {
      const answer = await configureAiAccess({ ...base, recordFilter: next });
      ok = true;
      return answer;
    }, () => undefined).then(() => ok);
  };

  const copyConfig = async () => {
    try {
      const config = await getAiClientConfig();
      await writeClipboardText({ text: JSON.stringify(config, null, 2) });
      toast({ kind: "success", text: t("lan_ai_copy_done") });
    } catch (error) {
      toast({ kind: "error", text: `${t("lan_ai_copy_failed")} ${errorText(error)}` });
    }
  };

  if (section === "actions") {
    const { warnings, needsWorkspace } = actionWarnings(p, filter);
    return (
      <div className="ai-access-actions" data-testid="ai-access-actions">
        <Typography.Paragraph type="secondary">{t("ai_actions_description")}</Typography.Paragraph>
        {ACTIONS.map((row) => (
          <div key={row.category} className="ai-access-action-row">
            <Typography.Text strong>{t(row.category)}</Typography.Text>
            <Space wrap>
              {row.items.map((item) => (
                <Checkbox key={item.key} data-grant={item.key} checked={grantOf(p, item.key)}
                  disabled={saving !== null || (item.key === "readNotes" && !(p.images || p.paste || p.references))}
                  onChange={(e) => savePermissions("permissions", withGrant(p, item.key, e.target.checked))}>
                  {t(item.label)}
                  {DETAILS[item.key] && (
                    <Typography.Text type="secondary" title={DETAILS[item.key]?.help && t(DETAILS[item.key]!.help!)}>
                      {" "}{t(DETAILS[item.key]!.text)}
                    </Typography.Text>
                  )}
                  {warnings[item.key as keyof typeof warnings] && (
                    <Typography.Text type="warning" data-warning={item.key}>
                      {" "}{t(warnings[item.key as keyof typeof warnings]!)}
                    </Typography.Text>
                  )}
                </Checkbox>
              ))}
              {row.category === "ai_action_category_read" && (
                <Checkbox data-grant="allowSettingsDiagnosis" checked={diagnosis === true}
                  disabled={diagnosis === null || saving !== null} title={t("ai_permission_settings_diagnosis_help")}
                  onChange={(e) => {
                    const on = e.target.checked;
                    void updateAssistant({ allowSettingsDiagnosis: on });
                  }}>
                  {t("ai_permission_settings_diagnosis")}
                </Checkbox>
              )}
            </Space>
          </div>
        ))}
        {needsWorkspace && <Alert type="warning" showIcon data-testid="ai-actions-needs-workspace" message={t("ai_actions_needs_workspace")} />}
      </div>
    );
  }

  if (examples) return <Examples t={t} settings={settings} onBack={() => setExamples(false)} />;

  const port = portText === null ? null : parsePort(portText);
  return (
    <div className="ai-access-settings" data-testid="ai-access-settings">
      <BuiltinBar t={t} assistant={assistant} onSwitch={(on) => {
        // Without a key the assistant cannot answer: the model settings come first.
        if (on && assistant && assistant !== "failed" && !assistant.hasApiKey) openModelSettings();
        else void updateAssistant({ enabled: on });
      }} />
      {settings.error && (
        <Alert type="error" showIcon message={portErrorText(t, settings.error)}
          action={<Button size="small" onClick={() => save("retry", () => configureAiAccess({ ...base, enabled: true }))}>
            {t("retry")}</Button>} />
      )}
      <Card size="small" title={t("lan_ai_management")}>
        <Space direction="vertical" style={{ width: "100%" }}>
          <Space>
            <Typography.Text>{t("lan_ai_external_label")}</Typography.Text>
            <Switch data-testid="ai-access-enabled" checked={settings.aiEnabled} loading={saving === "service"}
              disabled={saving !== null && saving !== "service"}
              onChange={(on) => save("service", () => configureAiAccess({ ...base, enabled: on }))} />
            <Typography.Text type="secondary">
              {settings.aiEnabled ? (settings.running ? t("lan_ai_running") : t("lan_ai_service_unavailable")) : t("lan_ai_stopped")}
            </Typography.Text>
          </Space>
          <Space wrap>
            <Button type="primary" data-testid="ai-access-copy" onClick={copyConfig}
              disabled={!settings.aiEnabled || !settings.running || portText !== null}
              title={!settings.aiEnabled ? t("lan_ai_enable_first") : portText !== null ? t("lan_ai_port_save_first") : undefined}>
              {t("lan_ai_copy_config")}
            </Button>
            <Typography.Text type="secondary">{t("lan_ai_integration_version")} {settings.integrationVersion}</Typography.Text>
            <Typography.Text data-testid="ai-access-endpoint">
              {settings.aiEnabled ? `${t("lan_ai_local_address")} ${settings.endpoint}` : `${t("lan_ai_port_current")} ${settings.port}`}
            </Typography.Text>
          </Space>
          {portText === null ? (
            <Button size="small" data-testid="ai-access-edit-port" onClick={() => setPortText(String(settings.port))}>
              {t("lan_ai_edit_port")}</Button>
          ) : (
            <Space>
              <Input data-testid="ai-access-port" value={portText} style={{ width: 120 }} inputMode="numeric"
                status={port === null ? "error" : undefined}
                onChange={(e) => setPortText(e.target.value.replace(/\D/g, ""))} />
              <Button type="primary" size="small" disabled={port === null || port === settings.port} loading={saving === "port"}
                onClick={() => port !== null && save("port", () => configureAiAccess({ ...base, port }).then((next) => {
                  if (next.port !== port) throw new Error("TRANSFER_SETTINGS_SAVE_FAILED");
                  setPortText(null);
                  toast({ kind: "success", text: t("lan_ai_port_changed") });
                  return next;
                }), (error) => toast({ kind: "error", text: portErrorText(t, error) || t("lan_ai_port_save_failed") }))}>
                {t("lan_ai_port")}
              </Button>
              <Button size="small" onClick={() => setPortText(null)}>{t("cancel")}</Button>
              {port === null && <Typography.Text type="danger">{t("lan_ai_port_invalid")}</Typography.Text>}
            </Space>
          )}
          <Space>
            <Typography.Text type="secondary">{t("lan_ai_reset_hint")}</Typography.Text>
            <Popconfirm title={t("lan_ai_reset_confirm")} okButtonProps={{ danger: true }}
              onConfirm={() => save("token", async () => {
                const next = await resetAiAccessToken();
                toast({ kind: "success", text: t("lan_ai_reset_done") });
                return next;
              })}>
              <Button size="small" danger loading={saving === "token"}>{t("lan_ai_reset_token")}</Button>
            </Popconfirm>
          </Space>
        </Space>
      </Card>
      <Space>
        <Typography.Title level={5}>{t("lan_ai_workspaces")}</Typography.Title>
        <Button size="small" data-testid="ai-open-examples" onClick={() => setExamples(true)}>{t("ai_examples_title")}</Button>
      </Space>
      <div className="ai-workspace-cards">
        {WORKSPACES.map((w) => (
          <Card key={w.key} size="small" className="ai-workspace-card" data-workspace={w.key}
            title={<span className="ai-workspace-title"><Switch size="small" checked={p[w.key]} disabled={saving !== null}
              onChange={(on) => savePermissions("permissions", { ...p, [w.key]: on })} /><span className="ai-workspace-name">{t(w.label)}</span></span>}>
            <Typography.Text type="secondary">{t(w.summary)}</Typography.Text>
            {w.key !== "transfer" && <div><CountLine t={t} workspace={w.key} state={counts} preview={preview} /></div>}
            {w.key === "references" && (
              <FolderPicker t={t} state={counts} filter={filter} disabled={saving !== null}
                onSave={(excludedReferenceFolders) => saveFilter({ ...filter, excludedReferenceFolders })} />
            )}
            {(w.key === "images" || w.key === "paste") && (
              <div>
                <Checkbox checked={p.readText[w.key]} disabled={saving !== null}
                  onChange={(e) => savePermissions("permissions", { ...p, readText: { ...p.readText, [w.key]: e.target.checked } })}>
                  {t(w.key === "images" ? "ai_workspace_readText" : "ai_read_text_workspace")}
                </Checkbox>
                <Checkbox checked={p.imagePaths[w.key]} disabled={saving !== null}
                  onChange={(e) => savePermissions("permissions", { ...p, imagePaths: { ...p.imagePaths, [w.key]: e.target.checked } })}>
                  {t("ai_workspace_imagePaths")}
                </Checkbox>
                {(p.readText[w.key] || p.imagePaths[w.key]) && !p[w.key] && (
                  <Typography.Text type="warning">{t("ai_workspace_needs_enabled")}</Typography.Text>
                )}
              </div>
            )}
          </Card>
        ))}
      </div>
      <RecordFilterSection t={t} state={counts} filter={filter} enabled={countedOf(p)} disabled={saving !== null}
        onPreview={setPreview} onSave={saveFilter} />
    </div>
  );
}
