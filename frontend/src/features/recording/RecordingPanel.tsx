// The recording panel of the settings dialog's Screenshots tab: the sources of the next
// recording, the HUD switches, the session's status, its items and the start/finish button.
import { Button, Space, Spin, Switch, Typography } from "antd";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { recordingSession } from "../../recording-session/hudPublisher";
import { toggleThisPageRecording } from "./recordingController";
import { normalizeSources, type RecordingSources } from "../../recording-session/recordingSession";
import "./recordingHud.css";

const SOURCES: Array<keyof RecordingSources> = ["screenshot", "paste", "path_reference", "clipboard"];

export interface RecordingPanelProps {
  t: Translator;
  settings: Record<string, unknown>;
  /** Saves one setting; false when it was refused. */
  update: (key: string, value: unknown) => Promise<boolean>;
  /** Grows with each request to bring the panel into view and focus it. */
  focusRequest?: number;
}

export function RecordingPanel(props: RecordingPanelProps) {
  const { t, settings, update } = props;
  const s = useSyncExternalStore((l) => recordingSession.subscribe(l), () => recordingSession.getSnapshot());
  const [saving, setSaving] = useState<string | null>(null);
  const main = useRef<HTMLButtonElement | null>(null);
  const section = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!props.focusRequest || !section.current) return;
    section.current.scrollIntoView({ block: "start" });
    section.current.focus({ preventScroll: true });
  }, [props.focusRequest]);
  const enabled = settings.screenshot_merge_shortcut_enabled === true;
  const collection = settings.clipboard_collection_enabled === true;
  if (!enabled && s.phase === "idle") return null;
  const active = s.phase !== "idle" && s.phase !== "ready";
  const stored = normalizeSources(settings.recording_sources, collection);
  const shown = active ? s.sources : stored;
  const save = async (key: string, value: unknown) => {
    setSaving(key);
    try {
      return await update(key, value);
    } finally {
      setSaving(null);
    }
  };
  const busy = s.phase === "finishing" || s.phase === "copying";
  const label: MessageKey = s.phase === "recording" ? "recording_finish" : s.phase === "error" ? "recording_retry" : busy ? "recording_wait" : "recording_start";
  const hudOn = settings.recording_hud_enabled !== false;
  return (
    <section ref={section} tabIndex={-1} className="recording-panel" data-recording-panel={s.phase} aria-label={t("recording_session_title")}>
      <Typography.Title level={5}>{t("recording_session_title")}</Typography.Title>
      {enabled && (
        <fieldset className="recording-panel-block">
          <legend>{t("recording_sources")}</legend>
          <Typography.Text type="secondary">{t(active ? "recording_sources_locked" : "recording_sources_hint")}</Typography.Text>
          <Space wrap>
            {SOURCES.map((source) => (
              <label key={source} className="recording-panel-switch">
                <Switch size="small" checked={shown[source] && (source !== "clipboard" || collection)} loading={saving === `source-${source}`} data-recording-source={source}
                  disabled={active || saving !== null || (source === "clipboard" && !collection)}
                  onChange={(on) => {
                    setSaving(`source-${source}`);
                    void update("recording_sources", { ...stored, [source]: on }).finally(() => setSaving(null));
                  }} />
                {t(`recording_source_${source}`)}
              </label>
            ))}
          </Space>
        </fieldset>
      )}
      <fieldset className="recording-panel-block">
        <legend>{t("recording_hud_options")}</legend>
        <Typography.Text type="secondary">{t("recording_hud_hint")}</Typography.Text>
        <Space wrap>
          <label className="recording-panel-switch">
            <Switch size="small" checked={hudOn} disabled={saving !== null} loading={saving === "recording_hud_enabled"} data-recording-hud="enabled"
              onChange={(on) => void save("recording_hud_enabled", on).then((ok) => ok && on && recordingSession.showHud())} />
            {t("recording_hud_enabled")}
          </label>
          <label className="recording-panel-switch">
            <Switch size="small" checked={settings.recording_hud_hide_on_capture === true} disabled={!hudOn || saving !== null}
              loading={saving === "recording_hud_hide_on_capture"} data-recording-hud="hide_on_capture" onChange={(on) => void save("recording_hud_hide_on_capture", on)} />
            {t("recording_hud_hide_on_capture")}
          </label>
        </Space>
      </fieldset>
      <div className="recording-panel-status" role="status" aria-live="polite">
        <span className={`recording-panel-dot phase-${s.phase}`} aria-hidden="true" />
        {t(`recording_phase_${s.phase}`, s.readyCount, s.pendingCount)}
        {s.mode && <div>{t("recording_output", t(`settings_copy_mode_${s.mode}` as MessageKey))}</div>}
      </div>
      <Space>
        {(s.phase === "ready" || s.phase === "error") && (
          <Button size="small" onClick={() => {
            if (recordingSession.clear()) main.current?.focus();
          }}>{t("recording_clear")}</Button>
        )}
        <Button ref={main} size="small" type="primary" icon={busy ? <Spin size="small" /> : undefined} data-action="recording-toggle"
          disabled={busy || saving !== null || (s.phase === "ready" && !enabled)} onClick={() => void toggleThisPageRecording()}>
          {t(label)}
        </Button>
      </Space>
      {s.items.length > 0 ? (
        <ol className="recording-panel-items" aria-label={t("recording_items")}>
          {s.items.map((item) => <li key={item.id} data-item-status={item.status}>{item.preview || t(`recording_item_${item.status}` as MessageKey)}</li>)}
        </ol>
      ) : (
        <Typography.Text type="secondary">{t("recording_empty_hint")}</Typography.Text>
      )}
    </section>
  );
}
