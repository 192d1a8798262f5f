// The control bar beside the region of a running scroll capture: the phase and progress the
// back end reports, and Pause/Resume, Finish and Cancel.
import { useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import type { MessageKey } from "../../i18n/generated/messageKeys";
import {
  cancelScrollCapture,
  finishScrollCapture,
  pauseScrollCapture,
  resumeScrollCapture,
  scrollHudReady,
  type ScrollCaptureSnapshot,
} from "./api";
import "./scrollCapture.css";
import { useCaptureWindow } from "./useCaptureWindow";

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

  const language = useCaptureWindow(
    captureId,
    (s) => {
      if (s.revision < revision.current) return;
      revision.current = s.revision;
      setState(s);
    },
    scrollHudReady,
    "scrollHudReady",
  );
  const t = translator(language);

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
    call.then(
      (s) => {
        if (s.revision >= revision.current) {
          revision.current = s.revision;
          setState(s);
        }
      },
      () => setFailed(true),
    ).finally(() => setRunning(null));
  };

  const paused = state.phase === "paused";
  const live = state.phase === "capturing" || paused;
  const frames = state.frameCount ?? 0;
  const progress =
    state.capturedHeight != null
      ? t("scroll_capture_hud_progress", String(frames), String(state.capturedHeight))
      : t("scroll_capture_hud_frames", String(frames));
  return (
    <div className="scroll-hud" data-phase={state.phase}>
      <span className="scroll-hud-status">{t(`scroll_capture_hud_${state.phase}` as MessageKey)}</span>
      <span className="scroll-hud-progress">{failed ? t("scroll_capture_hud_action_failed") : progress}</span>
      <button type="button" data-action="toggle" disabled={!live || running !== null} onClick={() => act("toggle")}
        title={paused ? t("scroll_capture_hud_resume") : t("scroll_capture_hud_pause")}>
        {paused ? t("scroll_capture_hud_resume") : t("scroll_capture_hud_pause")}
      </button>
      <button type="button" data-action="finish" disabled={!live || frames === 0 || running !== null} onClick={() => act("finish")}>
        {t("scroll_capture_hud_finish")}
      </button>
      <button type="button" data-action="cancel" aria-label={t("scroll_capture_hud_cancel")} disabled={running !== null}
        onClick={() => act("cancel")}>
        ×
      </button>
    </div>
  );
}
