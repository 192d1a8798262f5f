// The Maintenance tab: software updates (start-up check switch, version, the main window's update
// check and its release notes), the application error journal and the capture journal.
import { QuestionCircleOutlined } from "@ant-design/icons";
import { Alert, Button, Empty, List, Modal, Space, Switch, Tag, Typography, App as AntApp } from "antd";
import { useCallback, useEffect, useState } from "react";
import { languageLocale, type MessageKey, type Translator } from "../../../i18n/catalogue";
import { errorText, shownByCallee } from "../../../feedback/failureNotice";
import { HelpPopover } from "../../../feedback/HelpPopover";
import { chooseSavePath, clearAppDiagnostics, exportAppDiagnostics, getAppDiagnosticsEvents, openDiagnosticsFolder, openExternalUrl, type AppDiagnosticsEvents } from "../api";
import { requestUpdateCheck, updateLanguageFor, useUpdateCheck, type UpdateLanguage } from "../updateCheck";
import { productPage, useAppVersion, useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";
import { PanelsOrTabs } from "./PanelsOrTabs";
import { JSON_LINES, refuseWhileCapturing } from "./journalExport";
import { CaptureSessionsPanel, DiagnosticsToolbar } from "./CaptureSessionsPanel";
import "./tabs.css";
import { updateSetting, useSettings } from "../../../app-settings";

/** The dialog passes the sub-tab it keeps and a way to change it; alone, the tab shows its own tab bar. */
export function MaintenanceTab({ subtab, onSubtab }: Partial<TabProps>) {
  const { t } = useTabTranslator();
  const items = [
    { key: "updates", label: t("updates_title"), children: <UpdatesPanel t={t} /> },
    { key: "diagnostics", label: t("settings_tab_diagnostics"), children: <><DiagnosticsToolbar t={t} /><AppErrorsPanel t={t} /><CaptureSessionsPanel t={t} /></> },
  ];
  return <PanelsOrTabs subtab={subtab} onSubtab={onSubtab} className="settings-maintenance" items={items} />;
}

function UpdatesPanel({ t }: { t: Translator }) {
  const { settings, loaded } = useSettings();
  const { language } = useTabTranslator();
  const updateLanguage: UpdateLanguage = updateLanguageFor(language);
  const check = useUpdateCheck(updateLanguage);
  const version = useAppVersion();
  const [notesOpen, setNotesOpen] = useState(false);
  const [linkFailure, setLinkFailure] = useState<string | null>(null);
  // Leaving the tab closes the notes.
  useEffect(() => () => setNotesOpen(false), []);
  // Without a configured product site there is no download or release page to open.
  const pages = productPage(updateLanguage, "releases") !== null;
  const open = (page: "download" | "releases") => {
    const address = productPage(updateLanguage, page);
    if (!address) return;
    setLinkFailure(null);
    openExternalUrl(address).catch((error) => setLinkFailure(errorText(error)));
  };
  const result = check.result;
  const available = check.status === "available" && result?.latestVersion;
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="updates">
      <Space>
        <Switch data-setting="check_updates_on_startup" disabled={!loaded} checked={settings.check_updates_on_startup !== false}
          onChange={(on) => void updateSetting("check_updates_on_startup", on).catch(shownByCallee)} />
        <span>{t("updates_auto_check")}</span>
        <HelpPopover title={t("updates_auto_check_help_label")} text={t("updates_auto_check_help")}>
          <QuestionCircleOutlined aria-label={t("updates_auto_check_help_label")} tabIndex={0} />
        </HelpPopover>
      </Space>
      <Space>
        <span data-update-current-version>{version ? t("updates_current_version", version) : "—"}</span>
        <Button data-update-check loading={check.status === "checking"} onClick={() => void requestUpdateCheck(updateLanguage, true)}>
          {t("updates_check_now")}
        </Button>
      </Space>
      <div data-update-status={check.status}>
        {check.status === "checking" && <Typography.Text>{t("updates_checking")}</Typography.Text>}
        {check.status === "idle" && <Typography.Text type="secondary">{t("updates_not_checked")}</Typography.Text>}
        {check.status === "current" && <Typography.Text type="success">{t("updates_current")}</Typography.Text>}
        {check.status === "unavailable" && <Typography.Text type="secondary">{t("updates_unavailable")}</Typography.Text>}
        {check.status === "error" && <Alert type="warning" showIcon title={t("updates_check_failed")} description={check.error} />}
        {available && (
          <Space direction="vertical">
            <Typography.Text strong>{t("updates_available", result.latestVersion)}</Typography.Text>
            <Typography.Text type="secondary">{t("updates_manual_install")}</Typography.Text>
            <Space>
              <Button onClick={() => setNotesOpen(true)}>{t("updates_view_notes")}</Button>
              {pages && <Button type="primary" onClick={() => open("download")}>{t("updates_download")}</Button>}
            </Space>
          </Space>
        )}
      </div>
      {pages && <Button type="link" onClick={() => open("releases")}>{t("updates_all_releases")}</Button>}
      {linkFailure && <Alert type="error" showIcon title={t("about_link_open_failed")} description={linkFailure} />}
      {available && (
        <Modal width={680} open={notesOpen} title={t("updates_notes_title")} onCancel={() => setNotesOpen(false)}
          footer={[
            <Button key="later" onClick={() => setNotesOpen(false)}>{t("updates_later")}</Button>,
            ...(pages ? [<Button key="download" type="primary" onClick={() => open("download")}>{t("updates_download")}</Button>] : []),
          ]}>
          <p>{t("updates_notes_range", result.currentVersion, result.latestVersion)} · {result.releases.length}</p>
          {!result.notesComplete && pages && (
            <Alert type="warning" showIcon title={t("updates_notes_incomplete")}
              action={<Button size="small" type="link" onClick={() => open("releases")}>{t("updates_all_releases")}</Button>} />
          )}
          {result.releases.map((release) => (
            <section key={release.version} className="update-release">
              <h4>v{release.version} <Typography.Text type="secondary">{release.dateLabel}</Typography.Text></h4>
              <p>{release.summary}</p>
              <ol>{release.notes.map((n, i) => <li key={i}><strong>{n.title}</strong> {n.text}</li>)}</ol>
            </section>
          ))}
        </Modal>
      )}
    </Space>
  );
}

// The journal's names as labels; a name without a label (a newer journal) shows as written.
function journalLabel(t: Translator, prefix: "app_diagnostics_op_" | "app_diagnostics_error_", name: string): string {
  const key = `${prefix}${prefix === "app_diagnostics_op_" && name === "backend_panic" ? "panic" : name}` as MessageKey;
  const text = t(key);
  return text === key ? name : text;
}

const ENGINE_NAMES: Record<string, string> = { llama_cpp: "llama.cpp", ollama: "Ollama" };
const STATE_LABELS: Record<string, MessageKey> = {
  disabled: "diagnostics_writer_disabled", unknown: "diagnostics_writer_unknown", degraded: "diagnostics_writer_degraded", running: "diagnostics_writer_running",
};

function AppErrorsPanel({ t }: { t: Translator }) {
  const { message } = AntApp.useApp();
  const { language } = useTabTranslator();
  const { settings, loaded } = useSettings();
  const recording = settings.app_diagnostics_enabled !== false;
  const [data, setData] = useState<AppDiagnosticsEvents | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      setData(await getAppDiagnosticsEvents({ limit: 100 }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error));
    }
  }, []);
  useEffect(() => void load(), [load, recording, settings.app_diagnostics_retention_days]);
  const status = data?.status;
  const degraded = status && (!status.writerReady || status.ioFailures > 0 || status.droppedEvents > 0);
  const state = !recording ? "disabled" : !status ? "unknown" : degraded ? "degraded" : "running";
  const act = async (action: () => Promise<unknown>, done?: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
      await done?.();
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="app-diagnostics">
      <Space>
        <Switch data-setting="app_diagnostics_enabled" disabled={!loaded} checked={recording}
          onChange={(on) => void updateSetting("app_diagnostics_enabled", on).catch(shownByCallee)} />
        <span>{t("app_diagnostics_switch")}</span>
        <Tag data-diagnostics-state={state} color={state === "running" ? "green" : state === "degraded" ? "gold" : undefined}>{t(STATE_LABELS[state])}</Tag>
      </Space>
      {degraded && status && (
        <Alert type="warning" showIcon title={t("app_diagnostics_incomplete")}
          description={t("app_diagnostics_counters", status.ioFailures, status.droppedEvents, status.queuedEvents)} />
      )}
      {failure && <Alert type="error" showIcon title={t("diagnostics_load_failed_title")} description={failure} />}
      <Space>
        <Button onClick={() => void load()}>{t("refresh")}</Button>
        {data && data.events.length > 0 && (
          <Button data-diagnostics-export="app" disabled={busy} onClick={() => void act(async () => {
            await refuseWhileCapturing(t, false);
            const destination = await chooseSavePath(t("app_diagnostics_export"), "tessmark-application-errors.jsonl", JSON_LINES);
            if (!destination) return;
            try {
              await exportAppDiagnostics({ destinationPath: destination });
            } catch (error) {
              throw new Error(`${t("app_diagnostics_action_failed")}: ${errorText(error)}`);
            }
            void message.success(t("app_diagnostics_export_success"));
          })}>{t("app_diagnostics_export")}</Button>
        )}
        <Button disabled={busy} onClick={() => void act(() => openDiagnosticsFolder())}>{t("diagnostics_open_folder")}</Button>
        <Button danger disabled={busy} onClick={() => Modal.confirm({
          title: t("app_diagnostics_clear"), content: t("app_diagnostics_clear_confirm"),
          onOk: () => act(() => clearAppDiagnostics(), load),
        })}>{t("app_diagnostics_clear")}</Button>
      </Space>
      <Space>
        <Typography.Text strong>{t("app_diagnostics_recent")}</Typography.Text>
        {data && data.totalEvents > data.events.length && <Typography.Text type="secondary">{t("app_diagnostics_event_count", data.events.length, data.totalEvents)}</Typography.Text>}
        {status && status.suppressedEvents > 0 && (
          <span className="app-diagnostics-repeated" data-diagnostics-repeated={status.suppressedEvents}>
            <Tag color="blue">{t("app_diagnostics_repeated")} · {status.suppressedEvents}</Tag>
            <HelpPopover title={t("app_diagnostics_repeated")} text={t("app_diagnostics_repeated_help")}>
              <QuestionCircleOutlined aria-label={`${t("app_diagnostics_repeated")} · ?`} tabIndex={0} />
            </HelpPopover>
          </span>
        )}
      </Space>
      {data && data.malformedLines > 0 && <Alert type="warning" title={t("app_diagnostics_malformed", data.malformedLines)} />}
      {data && data.events.length === 0 ? (
        <Empty description={t("app_diagnostics_empty")}>{t(recording ? "app_diagnostics_empty_hint" : "app_diagnostics_paused_hint")}</Empty>
      ) : (
        <List size="small" dataSource={data?.events ?? []} renderItem={(e) => (
          <List.Item key={`${e.runId}:${e.sequence}`} data-diagnostics-event={e.operation}>
            <Space wrap>
              <strong data-diagnostics-operation>{journalLabel(t, "app_diagnostics_op_", e.operation)}</strong>
              <Tag data-diagnostics-kind>{journalLabel(t, "app_diagnostics_error_", e.errorKind)}</Tag>
              <span>{new Date(e.timestampMs).toLocaleString(languageLocale(language))}</span>
              <span>v{e.appVersion}</span>
              {e.durationMs != null && <span>{e.durationMs} ms</span>}
              {e.httpStatus != null && <span>HTTP {e.httpStatus}</span>}
              {e.osCode != null && <span>OS {e.osCode}</span>}
              {e.ocrEngine && <span>{e.ocrEngine === "local" ? t("app_diagnostics_local_ocr") : ENGINE_NAMES[e.ocrEngine] ?? e.ocrEngine}</span>}
            </Space>
          </List.Item>
        )} />
      )}
    </Space>
  );
}

