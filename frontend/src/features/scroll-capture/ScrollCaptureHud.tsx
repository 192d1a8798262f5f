// The control bar beside the region of a running scroll capture: the phase and progress the
// back end reports, the handle that moves the region, and Pause/Resume, Finish and Cancel.
import { useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import type { MessageKey } from "../../i18n/generated/messageKeys";
import {
  cancelScrollCapture,
  finishScrollCapture,
  moveScrollRegion,
  pauseScrollCapture,
  resumeScrollCapture,
  scrollHudReady,
  type ScrollCaptureSnapshot,
} from "./api";
import { hudNotice } from "./hudNotice";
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

type Action = "toggle" | "finish" | "cancel";

export function ScrollCaptureHud(props: { label: string }) {
  const captureId = hudCaptureId(props.label);
  const [state, setState] = useState<ScrollCaptureSnapshot>({ captureId, revision: 0, phase: "ready" });
  const [running, setRunning] = useState<Action | null>(null);
  const [failed, setFailed] = useState(false);
  const revision = useRef(0);

  const follow = (s: ScrollCaptureSnapshot) => {
    if (s.revision < revision.current) return;
    revision.current = s.revision;
    setState(s);
  };
  const ready = useCaptureWindow(captureId, follow, scrollHudReady, "scrollHudReady");
  const language = ready?.language;
  const t = translator(language);

  const frames = state.frameCount ?? 0;
  const region = state.region ?? null;
  const moving = state.regionMoving === true;
  const scale = ready?.scaleFactor && ready.scaleFactor > 0 ? ready.scaleFactor : 1;
  const canMove = frames > 0 && (state.phase === "capturing" || state.phase === "paused") && running === null;
  const canMoveDown = canMove && !!region && !!ready?.displayHeight && region.y + region.height < ready.displayHeight;
  const mover = useRegionMoveQueue({
    region,
    scale,
    enabled: canMove,
    send: (y) => moveScrollRegion({ captureId, expectedRevision: revision.current, y }).then(follow),
    onError: () => setFailed(true),
    onSend: () => setFailed(false),
  });

  const act = (action: Action) => {
    if (running) return;
    setRunning(action);
    setFailed(false);
    const args = { captureId, expectedRevision: revision.current };
    const call =
      action === "cancel"
        ? cancelScrollCapture({ ...args, source: "hud" })
        : action === "finish"
          ? finishScrollCapture(args)
          : state.phase === "paused"
            ? resumeScrollCapture(args)
            : pauseScrollCapture(args);
    call.then(follow, () => setFailed(true)).finally(() => setRunning(null));
  };

  const paused = state.phase === "paused";
  const live = state.phase === "capturing" || paused;
  const progress =
    state.capturedHeight != null
      ? t("scroll_capture_hud_progress", String(frames), String(state.capturedHeight))
      : t("scroll_capture_hud_frames", String(frames));
  const notice = hudNotice(state, failed, canMoveDown);
  const phaseLabel = moving ? t("scroll_capture_hud_moving") : t(`scroll_capture_hud_${state.phase}` as MessageKey);
  return (
    <div className="scroll-hud" data-phase={state.phase} data-moving={moving ? "true" : undefined} aria-busy={moving || running !== null}>
      {region && (
        <div
          className="scroll-hud-move"
          role="button"
          tabIndex={canMove ? 0 : -1}
          aria-disabled={!canMove}
          aria-label={t("scroll_capture_move_region")}
          title={failed ? t("scroll_capture_hud_action_failed") : t("scroll_capture_move_region")}
          {...mover}
        />
      )}
      <span className="scroll-hud-status">{phaseLabel}</span>
      <span
        className="scroll-hud-progress"
        data-notice={notice?.text}
        title={notice?.help ? t(notice.help) : moving ? t("scroll_capture_hud_moving") : undefined}
      >
        {notice ? t(notice.text) : progress}
      </span>
      <button type="button" data-action="toggle" disabled={!live || moving || running !== null} onClick={() => act("toggle")}
        title={paused ? t("scroll_capture_hud_resume") : t("scroll_capture_hud_pause")}>
        {paused ? t("scroll_capture_hud_resume") : t("scroll_capture_hud_pause")}
      </button>
      <button type="button" data-action="finish" disabled={!live || moving || frames === 0 || running !== null} onClick={() => act("finish")}>
        {t("scroll_capture_hud_finish")}
      </button>
      <button type="button" data-action="cancel" aria-label={t("scroll_capture_hud_cancel")} disabled={running !== null}
        onClick={() => act("cancel")}>
        ×
      </button>
    </div>
  );
}
