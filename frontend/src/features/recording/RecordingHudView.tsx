// The recording HUD window's page: shows the snapshot the main window publishes (the
// newest by epoch and revision), asks the back end to show the window once a showable
// snapshot is on screen, and sends the user's buttons back as actions. It never changes
// the recording itself.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Alert, Button, ConfigProvider, Popconfirm, Tooltip } from "antd";
import { getCurrentWindow, listen } from "../../ipc";
import { componentTheme } from "../../appearance/componentTheme";
import { applyAppearance, normalizeAccent, normalizeSurfaceStyle } from "../../appearance/tokens";
import { loadSettings } from "../../app-settings/api";
import { translator } from "../../i18n/catalogue";
import { applyDocumentLanguage } from "../../i18n/document";
import { isShowable, newerHudSnapshot, type HudSnapshot, type RecordingItem } from "../../recording-session/recordingSession";
import { getRecordingHud, getShortcutRegistrationNotice, recordingAction, showRecordingHud, type RegistrationNotice } from "./api";
import "./recordingHud.css";

type Action = "finish" | "dismiss" | "clear" | "expand" | "collapse" | "settings";


export interface HudBridge {
  subscribe(onSnapshot: (s: HudSnapshot | null) => void): Promise<() => void>;
  shortcutNotice(): Promise<RegistrationNotice | null>;
  fetch(): Promise<HudSnapshot | null>;
  show(epoch: number, revision: number): Promise<unknown>;
  action(action: Action, sessionId: string): Promise<unknown>;
  startDragging(): Promise<unknown>;
}

export const defaultHudBridge: HudBridge = {
  subscribe: (on) => listen<HudSnapshot>("screenshot-recording-state", (e) => on(e.payload)),
  fetch: () => getRecordingHud(),
  show: (epoch, revision) => showRecordingHud({ epoch, revision }),
  action: (action, sessionId) => recordingAction({ action, sessionId }),
  startDragging: () => getCurrentWindow().startDragging(),
  shortcutNotice: () => getShortcutRegistrationNotice(),
};

/** Only a merge shortcut that really registered is advertised. */
export function mergeShortcutRegistered(notice: RegistrationNotice | null): boolean {
  if (!notice) return true;
  return !notice.hasOtherErrors && !(notice.failures ?? []).some((f) => f.feature === "screenshot_merge");
}

const PHASE_KEY = {
  recording: "recording_phase_recording",
  finishing: "recording_phase_finishing",
  copying: "recording_phase_copying",
  ready: "recording_phase_ready",
  error: "recording_phase_error",
} as const;
const COMPACT_KEY = {
  recording: "recording_compact_recording",
  finishing: "recording_compact_finishing",
  copying: "recording_compact_copying",
  ready: "recording_compact_ready",
  error: "recording_compact_error",
} as const;
const KIND_KEY = {
  region: "recording_kind_region",
  scroll: "recording_kind_scroll",
  paste: "recording_kind_paste",
  path_reference: "recording_kind_path_reference",
  clipboard: "recording_kind_clipboard",
} as const;
const STATUS_KEY = {
  capturing: "recording_item_capturing",
  processing: "recording_item_processing",
  ready: "recording_item_ready",
} as const;

/** Long items show three lines and a button for the rest. */
export function isLongItem(item: RecordingItem): boolean {
  const text = item.text ?? "";
  return text.length > item.preview.length || item.preview.length > 120 || item.preview.split("\n").length > 3;
}

export function RecordingHudView(props: { bridge?: HudBridge }) {
  const bridge = props.bridge ?? defaultHudBridge;
  const [snapshot, setSnapshot] = useState<HudSnapshot | null>(null);
  const [controlError, setControlError] = useState(false);
  const [openItems, setOpenItems] = useState<Set<string>>(new Set());
  const latest = useRef<HudSnapshot | null>(null);
  const [tooltipOpen, setTooltipOpen] = useState(false);
  const [shortcutHint, setShortcutHint] = useState("");
  const generation = useRef(0);

  const accept = useCallback((next: HudSnapshot | null) => {
    const kept = newerHudSnapshot(latest.current, next);
    if (kept === latest.current) return;
    latest.current = kept;
    setSnapshot(kept);
  }, []);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    bridge
      .subscribe((s) => alive && accept(s))
      .then(async (stop) => {
        if (!alive) return stop();
        unlisten = stop;
        accept(await bridge.fetch());
      })
      .catch(() => alive && setControlError(true));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [bridge, accept]);

  // Appearance follows the main window's theme, language and tooltip choice; the accent and
  // surface style come from the settings, read again for each recording.
  const theme = snapshot?.theme;
  const language = snapshot?.language;
  const tooltips = snapshot?.showTooltips;
  const recording = snapshot?.sessionId ?? null;
  const [look, setLook] = useState({ accent: normalizeAccent(undefined), surface: normalizeSurfaceStyle(undefined) });
  useEffect(() => {
    let live = true;
    loadSettings().then(
      (stored) => {
        const s = (stored ?? {}) as { accent_color?: unknown; surface_style?: unknown };
        if (live) setLook({ accent: normalizeAccent(s.accent_color), surface: normalizeSurfaceStyle(s.surface_style) });
      },
      // Unread settings leave the default accent; the HUD works the same.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [recording]);
  useEffect(() => {
    if (!theme) return;
    applyAppearance(document.documentElement, theme === "dark" ? "dark" : "light", look.accent, look.surface);
    document.documentElement.classList.toggle("no-tooltips", !tooltips);
    applyDocumentLanguage(document, language);
  }, [theme, language, tooltips, look]);
  const themeConfig = useMemo(() => componentTheme(theme === "dark" ? "dark" : "light", look.accent, look.surface), [theme, look]);

  const sessionId = snapshot?.sessionId ?? null;
  useEffect(() => setControlError(false), [sessionId]);
  // A change of what the tooltip describes closes it and forgets the checked shortcut.
  const tooltipKey = JSON.stringify([sessionId, snapshot?.shortcut, snapshot?.phase, snapshot?.hudExpanded, snapshot?.hudVisible, tooltips]);
  useEffect(() => {
    generation.current += 1;
    setTooltipOpen(false);
    setShortcutHint("");
  }, [tooltipKey]);

  const showable = isShowable(snapshot);
  const epoch = snapshot?.epoch;
  const revision = snapshot?.revision;
  useEffect(() => {
    if (!showable || epoch === undefined || revision === undefined) return;
    bridge.show(epoch, revision).catch(() => {
      const now = latest.current;
      if (now && now.epoch === epoch && now.revision === revision) setControlError(true);
    });
  }, [bridge, showable, epoch, revision]);

  if (!isShowable(snapshot)) return null;
  const s = snapshot;
  const t = translator(s.language);
  const phase = s.phase as keyof typeof PHASE_KEY;
  const send = (action: Action) =>
    bridge.action(action, s.sessionId ?? "").then(
      () => setControlError(false),
      () => setControlError(true),
    );

  const busy = phase === "finishing" || phase === "copying";
  const mainKey = phase === "ready" ? "close" : phase === "error" ? "recording_retry" : busy ? "recording_wait" : "recording_finish";
  const compactKey =
    phase === "error" ? "recording_compact_retry" : busy ? "recording_compact_wait" : "recording_compact_finish";
  const tooltipShown = s.showTooltips && (phase === "recording" || phase === "error");
  const onTooltip = (open: boolean) => {
    setTooltipOpen(open);
    if (!open || !s.shortcut) return;
    const asked = ++generation.current;
    const shortcut = s.shortcut;
    bridge.shortcutNotice().then(
      (notice) => {
        if (generation.current === asked && mergeShortcutRegistered(notice)) setShortcutHint(shortcut);
      },
      () => {},
    );
  };
  const primary = (
    <Tooltip
      title={
        tooltipShown ? (
          <span>
            {t(mainKey)}
            {shortcutHint && shortcutHint === s.shortcut ? <kbd className="recording-hud-key">{s.shortcut}</kbd> : null}
          </span>
        ) : undefined
      }
      open={tooltipShown && tooltipOpen}
      onOpenChange={onTooltip}
      // Inside the card: the window shows nothing beyond it.
      placement={s.hudExpanded ? "topRight" : "left"}
      arrow={false}
      destroyOnHidden
    >
      <Button
        size="small"
        type={phase === "ready" ? "default" : "primary"}
        loading={busy}
        disabled={busy}
        aria-label={t(mainKey)}
        onClick={() => send(phase === "ready" ? "dismiss" : "finish")}
      >
        {s.hudExpanded || phase === "ready" ? t(mainKey) : t(compactKey)}
      </Button>
    </Tooltip>
  );
  const clear =
    phase === "ready" ? (
      <Button size="small" type="text" onClick={() => send("clear")}>
        {t("recording_clear")}
      </Button>
    ) : phase === "error" ? (
      <Popconfirm title={t("recording_clear_unsaved")} okText={t("recording_clear")} cancelText={t("cancel")} onConfirm={() => send("clear")}>
        <Button size="small" type="text">
          {t("recording_clear")}
        </Button>
      </Popconfirm>
    ) : null;

  return (
    <ConfigProvider theme={themeConfig}>
      <section
        className="recording-hud"
        data-phase={phase}
        data-expanded={String(s.hudExpanded)}
        data-control-error={String(controlError)}
      >
        <header className="recording-hud-heading">
          <div className="recording-hud-drag" onMouseDown={(e) => e.button === 0 && bridge.startDragging().catch(() => {})}>
            {s.hudExpanded ? <strong>{t("recording_session_title")}</strong> : <span className="recording-hud-grip" aria-hidden />}
            {s.hudExpanded && s.shortcut ? <kbd>{s.shortcut}</kbd> : null}
          </div>
          <Button
            size="small"
            type="text"
            aria-label={t(s.hudExpanded ? "recording_hud_collapse" : "recording_hud_expand")}
            aria-expanded={s.hudExpanded}
            onClick={() => send(s.hudExpanded ? "collapse" : "expand")}
          >
            {s.hudExpanded ? (
              "▴"
            ) : (
              <span className="recording-hud-summary" aria-live="polite">
                <span className="recording-hud-dot" data-phase={phase} />
                {t(COMPACT_KEY[phase], s.readyCount, s.pendingCount)}
                {phase === "recording" && s.pendingCount > 0 ? (
                  <small>{t("recording_compact_pending", s.pendingCount)}</small>
                ) : null}
              </span>
            )}
          </Button>
          {s.hudExpanded ? null : primary}
        </header>
        {s.hudExpanded ? (
          <p className="recording-hud-status" aria-live="polite">
            <span className="recording-hud-dot" data-phase={phase} />
            {t(PHASE_KEY[phase], s.readyCount, s.pendingCount)}
          </p>
        ) : null}
        {controlError ? (
          <Alert type="error" showIcon message={t(s.hudExpanded ? "recording_control_failed" : "recording_compact_control_failed")} />
        ) : null}
        {s.hudExpanded ? (
          s.items.length ? (
            <ol className="recording-hud-items" aria-label={t("recording_items")}>
              {s.items.map((item, index) => {
                const open = openItems.has(item.id);
                const long = isLongItem(item);
                const status = phase === "ready" && item.status === "ready" ? "recording_item_copied" : STATUS_KEY[item.status as keyof typeof STATUS_KEY];
                return (
                  <li key={item.id}>
                    <div className="recording-hud-item-head">
                      <span>
                        {t("recording_item", index + 1)} · {t(KIND_KEY[item.kind as keyof typeof KIND_KEY])}
                      </span>
                      <span>{status ? t(status) : item.status}</span>
                    </div>
                    <p className={long && !open ? "recording-hud-preview clamped" : "recording-hud-preview"}>
                      {open ? item.text ?? item.preview : item.preview}
                    </p>
                    {long ? (
                      <Button
                        size="small"
                        type="link"
                        onClick={() =>
                          setOpenItems((prev) => {
                            const next = new Set(prev);
                            if (open) next.delete(item.id);
                            else next.add(item.id);
                            return next;
                          })
                        }
                      >
                        {t(open ? "recording_collapse" : "recording_expand")}
                      </Button>
                    ) : null}
                  </li>
                );
              })}
            </ol>
          ) : (
            <p className="recording-hud-empty">{t("recording_empty_hint")}</p>
          )
        ) : null}
        {s.hudExpanded ? (
          <footer className="recording-hud-footer">
            <Button size="small" type="text" onClick={() => send("settings")}>
              {t("recording_view_items")}
            </Button>
            {clear}
            {primary}
          </footer>
        ) : null}
      </section>
    </ConfigProvider>
  );
}
