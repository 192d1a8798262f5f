// The content-recording panel of the Screenshots settings: where a recording takes its items
// from, the floating window's options, and the state of the current recording. Starting and
// finishing a recording stay with the recording shortcut and its floating window.
import { Switch } from "antd";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { recordingSession } from "./hudPublisher";
import { normalizeSources, type RecordingSources } from "./recordingSession";

const SOURCES: Array<keyof RecordingSources> = ["screenshot", "paste", "path_reference", "clipboard"];

export interface RecordingPanelProps {
  t: Translator;
  /** The content-recording shortcut is on. */
  enabled: boolean;
  storedSources: unknown;
  clipboardCollectionEnabled: boolean;
  hudEnabled: boolean;
  hideOnCapture: boolean;
  /** Saves one setting; false when it was refused. */
  save: (key: string, value: unknown) => Promise<boolean>;
  /** Grows with each request to bring the panel into view and focus it. */
  focusRequest?: number;
}

export function RecordingPanel(props: RecordingPanelProps) {
  const { t } = props;
  const snapshot = useSyncExternalStore(
    (l) => recordingSession.subscribe(l),
    () => recordingSession.getSnapshot(),
  );
  const [saving, setSaving] = useState<string | null>(null);
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!props.focusRequest || !ref.current) return;
    ref.current.scrollIntoView({ block: "start" });
    ref.current.focus({ preventScroll: true });
  }, [props.focusRequest]);

  if (!props.enabled && snapshot.phase === "idle") return null;
  const active = snapshot.phase !== "idle" && snapshot.phase !== "ready";
  const stored = normalizeSources(props.storedSources, props.clipboardCollectionEnabled);
  const shown = active ? snapshot.sources : stored;

  const write = async (key: string, value: unknown) => {
    if (saving) return false;
    setSaving(key);
    try {
      return await props.save(key, value);
    } finally {
      setSaving(null);
    }
  };
  const hudSaving = saving === "recording_hud_enabled" || saving === "recording_hud_hide_on_capture";
  return (
    <section ref={ref} tabIndex={-1} className="recording-panel" data-recording-panel={snapshot.phase} aria-label={t("recording_session_title")}>
      <h4>{t("recording_session_title")}</h4>
      {props.enabled && (
        <fieldset className="recording-panel-sources">
          <legend>{t("recording_sources")}</legend>
          <p className="settings-note">{t(active ? "recording_sources_locked" : "recording_sources_hint")}</p>
          {SOURCES.map((source) => (
            <label key={source} className="recording-panel-switch">
              <Switch size="small" checked={shown[source] && (source !== "clipboard" || props.clipboardCollectionEnabled)}
                loading={saving === `source_${source}`} data-recording-source={source}
                disabled={active || saving !== null || (source === "clipboard" && !props.clipboardCollectionEnabled)}
                onChange={(on) => {
                  setSaving(`source_${source}`);
                  void props.save("recording_sources", { ...stored, [source]: on }).finally(() => setSaving(null));
                }} />
              {t(`recording_source_${source}` as MessageKey)}
            </label>
          ))}
        </fieldset>
      )}
      <fieldset className="recording-panel-hud">
        <legend>{t("recording_hud_options")}</legend>
        <p className="settings-note">{t("recording_hud_hint")}</p>
        <label className="recording-panel-switch">
          <Switch size="small" checked={props.hudEnabled} disabled={hudSaving} loading={saving === "recording_hud_enabled"} data-recording-hud="enabled"
            onChange={(on) => void write("recording_hud_enabled", on).then((ok) => ok && on && recordingSession.showHud())} />
          {t("recording_hud_enabled")}
        </label>
        <label className="recording-panel-switch">
          <Switch size="small" checked={props.hideOnCapture} disabled={hudSaving || !props.hudEnabled} loading={saving === "recording_hud_hide_on_capture"}
            data-recording-hud="hide_on_capture" onChange={(on) => void write("recording_hud_hide_on_capture", on)} />
          {t("recording_hud_hide_on_capture")}
        </label>
      </fieldset>
      <div className="recording-panel-status" aria-live="polite">
        <span className={`recording-panel-dot phase-${snapshot.phase}`} aria-hidden="true" />
        {t(`recording_phase_${snapshot.phase}` as MessageKey, snapshot.readyCount, snapshot.pendingCount)}
        {snapshot.mode && <div>{t("recording_output", t(`settings_copy_mode_${snapshot.mode}` as MessageKey))}</div>}
      </div>
    </section>
  );
}
