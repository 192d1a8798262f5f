// The control bar beside the region of a running scroll capture: the phase and progress the
// back end reports, the handle that moves the region, and Pause/Resume, Finish and Cancel.
import { useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import {
  cancelScrollCapture,
  dragCaptureWindow,
  finishScrollCapture,
  moveScrollRegion,
  openInputPermissionSettings,
  pauseScrollCapture,
  resumeScrollCapture,
  scrollHudReady,
  type ScrollCaptureSnapshot,
} from "./api";
import { hudControls, hudKeyAction, hudTexts, type HudAction, type HudContext } from "./hudNotice";
import "./scrollCapture.css";
import { useCaptureWindow } from "./useCaptureWindow";
import { useRegionMoveQueue } from "./useRegionMoveQueue";

const labelPrefix = "scroll-capture-hud-";

/** The capture a control-bar window belongs to: its label is the prefix, the id, "-" and a generation. */
export function hudCaptureId(label: string): string {
  if (!label.startsWith(labelPrefix)) return "";
  const rest = label.slice(labelPrefix.length);
  const cut = rest.lastIndexOf("-");
  return cut > 0 && /^\d+$/.test(rest.slice(cut + 1)) ? rest.slice(0, cut) : "";
}

export function ScrollCaptureHud(props: { label: string }) {
  const captureId = hudCaptureId(props.label);
  const [state, setState] = useState<ScrollCaptureSnapshot>({ captureId, revision: 0, phase: "ready" });
  const [running, setRunning] = useState<HudAction | null>(null);
  const [failed, setFailed] = useState(false);
  const revision = useRef(0);

  const follow = (s: ScrollCaptureSnapshot) => {
    if (s.revision < revision.current) return;
    revision.current = s.revision;
    setState(s);
  };
  const ready = useCaptureWindow(captureId, follow, scrollHudReady, "scrollHudReady");
  const t = translator(ready?.language);

  const context: HudContext = {
    automaticCapture: ready?.automaticCapture === true,
    keyboardControls: state.keyboardControls === true,
    running,
    actionFailed: failed,
    scaleFactor: ready?.scaleFactor && ready.scaleFactor > 0 ? ready.scaleFactor : 1,
    displayHeight: ready?.displayHeight,
  };
  const controls = hudControls(state, context);
  const texts = hudTexts(state, context, controls, t);
  const region = state.region ?? null;
  const mover = useRegionMoveQueue({
    region,
    scale: context.scaleFactor,
    enabled: controls.moveEnabled,
    send: (y) => moveScrollRegion({ captureId, expectedRevision: revision.current, y }).then(follow),
    onError: () => setFailed(true),
    onSend: () => setFailed(false),
  });

  // The input permission link runs as the pause/resume action, so a refusal reads as a failed action.
  const act = (action: HudAction, permission = false) => {
    if (running) return;
    setRunning(action);
    setFailed(false);
    const args = { captureId, expectedRevision: revision.current };
    const call = permission
      ? openInputPermissionSettings()
      : action === "cancel"
        ? cancelScrollCapture({ ...args, source: "hud" })
        : action === "finish"
          ? finishScrollCapture(args)
          : controls.showsResume
            ? resumeScrollCapture(args)
            : pauseScrollCapture(args);
    call
      .then((answer) => {
        if (!permission) follow(answer as ScrollCaptureSnapshot);
      }, () => setFailed(true))
      .finally(() => setRunning(null));
  };

  // Space and Escape, when this window has them; while the back end holds the keys they never reach it.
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
