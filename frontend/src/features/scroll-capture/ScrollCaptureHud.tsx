// The control bar beside the region of a running scroll capture: the phase and progress the
// back end reports, the handle that moves the region, and Pause/Resume, Finish and Cancel.
import { useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import { dragCaptureWindow, openInputPermissionSettings, type ScrollCaptureSnapshot } from "./api";
import { hudControls, hudKeyAction, hudTexts, type HudAction, type HudContext } from "./hudNotice";
import "./scrollCapture.css";
import { useRegionMoveQueue } from "./useRegionMoveQueue";

type Act = (action: "pause" | "resume" | "finish" | "cancel" | "move", extra?: Record<string, unknown>) => Promise<ScrollCaptureSnapshot>;

export interface ScrollCaptureHudProps {
  state: ScrollCaptureSnapshot;
  language?: string;
  automaticCapture: boolean;
  keyboardControls: boolean;
  scaleFactor: number;
  displayHeight?: number;
  /** The root's actions: each sends the capture id and the revision the window last saw. */
  act: Act;
}

export function ScrollCaptureHud(props: ScrollCaptureHudProps) {
  const { state, act: send } = props;
  const [running, setRunning] = useState<HudAction | null>(null);
  const [failed, setFailed] = useState(false);
  const t = translator(props.language);

  const context: HudContext = {
    automaticCapture: props.automaticCapture,
    keyboardControls: props.keyboardControls,
    running,
    actionFailed: failed,
    scaleFactor: props.scaleFactor > 0 ? props.scaleFactor : 1,
    displayHeight: props.displayHeight,
  };
  const controls = hudControls(state, context);
  const texts = hudTexts(state, context, controls, t);
  const region = state.region ?? null;
  const mover = useRegionMoveQueue({
    region,
    scale: context.scaleFactor,
    enabled: controls.moveEnabled,
    send: (y) => send("move", { y }).then(() => undefined),
    onError: () => setFailed(true),
    onSend: () => setFailed(false),
  });

  // The input permission link runs as the pause/resume action, so a refusal reads as a failed action.
  const act = (action: HudAction, permission = false) => {
    if (running) return;
    setRunning(action);
    setFailed(false);
    const call: Promise<unknown> = permission
      ? openInputPermissionSettings()
      : action === "cancel"
        ? send("cancel", { source: "hud" })
        : action === "finish"
          ? send("finish")
          : send(controls.showsResume ? "resume" : "pause");
    call.then(() => undefined, () => setFailed(true)).finally(() => setRunning(null));
  };

  // Space, Escape and Enter, when this window has them; while the back end holds the keys they never reach it.
  const onKey = useRef<(e: KeyboardEvent) => void>(() => undefined);
  onKey.current = (e: KeyboardEvent) => {
    const action = hudKeyAction(e, controls, running);
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    act(action);
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey.current(e);
    window.addEventListener("keydown", listener, true);
    return () => window.removeEventListener("keydown", listener, true);
  }, []);

  const notice = texts.notice;
  const live = notice && notice.kind === "alignment" && !failed ? "polite" : notice ? "assertive" : texts.revisit ? "polite" : "off";
  return (
    <div
      className="scroll-hud"
      role="toolbar"
      aria-label={texts.accessibleName}
      aria-busy={texts.busy}
      data-phase={state.phase}
      data-moving={controls.moving ? "true" : undefined}
      data-keys={controls.keysActive ? "true" : undefined}
      data-revisit={state.regionRevisitHint ?? undefined}
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest("button, .scroll-hud-move")) void dragCaptureWindow().catch(() => undefined);
      }}
    >
      {region && (
        <div
          className="scroll-hud-move"
          role="button"
          tabIndex={controls.moveEnabled ? 0 : -1}
          aria-disabled={!controls.moveEnabled}
          aria-label={t("scroll_capture_move_region")}
          title={failed ? t("scroll_capture_hud_action_failed") : t("scroll_capture_move_region")}
          {...mover}
        />
      )}
      <span className={`scroll-hud-dot${texts.spinner ? " spinning" : ""}`} data-tone={texts.tone} aria-hidden="true" />
      <span className="scroll-hud-text">
        <span className="scroll-hud-status" hidden={!!notice || !!texts.revisit}>
          {texts.phaseLabel}
        </span>
        {notice?.permission ? (
          <button
            type="button"
            className="scroll-hud-progress scroll-hud-link"
            data-notice={notice.text}
            data-tone="error"
            disabled={running !== null}
            title={t("scroll_capture_input_permission_help")}
            aria-live="assertive"
            onClick={() => act("toggle", true)}
          >
            {texts.detail}
          </button>
        ) : (
          <span
            className="scroll-hud-progress"
            data-notice={notice?.text}
            data-tone={notice ? notice.kind : undefined}
            title={texts.tooltip}
            aria-live={live}
          >
            {texts.detail}
          </span>
        )}
      </span>
      <span className="scroll-hud-actions">
        <button
          type="button"
          data-action="toggle"
          disabled={!controls.toggleEnabled || running === "finish" || running === "cancel" || running === "toggle"}
          onClick={() => act("toggle")}
          title={controls.waitingForResume ? t("scroll_capture_alignment_waiting") : undefined}
        >
          {controls.showsResume ? t("scroll_capture_hud_resume") : t("scroll_capture_hud_pause")}
        </button>
        <button
          type="button"
          className="primary"
          data-action="finish"
          disabled={!controls.finishEnabled || running !== null}
          onClick={() => act("finish")}
        >
          {t("scroll_capture_hud_finish")}
        </button>
        <button
          type="button"
          className="scroll-hud-cancel"
          data-action="cancel"
          aria-label={t("scroll_capture_hud_cancel")}
          disabled={!controls.cancelEnabled || running !== null}
          onClick={() => act("cancel")}
        >
          ×
        </button>
      </span>
    </div>
  );
}
