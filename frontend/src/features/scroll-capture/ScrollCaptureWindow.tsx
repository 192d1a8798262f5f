// The root of every scroll-capture window: learns its role and the capture's state from the
// back end, keeps the newest valid state (events that come before the context are held and
// applied after it), and renders the selector, the control bar or a frame.
import { Alert, Spin } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import { applyDocumentLanguage } from "../../i18n/document";
import { scrollCaptureBridge, type ScrollCaptureSnapshot, type ScrollRegion } from "./api";
import {
  isScrollCaptureState,
  isScrollCaptureWindowContext,
  mergeScrollCaptureState,
  SCROLL_CAPTURE_COMMANDS,
  scrollWindowRole,
  type ScrollCaptureWindowContext,
} from "./protocol";
import { ScrollCaptureHud } from "./ScrollCaptureHud";
import { ScrollSelectorView } from "./ScrollSelectorView";

const EARLY_EVENT_LIMIT = 64;

/** Early events kept until the context arrives: the newest `EARLY_EVENT_LIMIT`. */
export function keepEarlyEvent(events: ScrollCaptureSnapshot[], next: ScrollCaptureSnapshot): ScrollCaptureSnapshot[] {
  const kept = [...events, next];
  return kept.length > EARLY_EVENT_LIMIT ? kept.slice(kept.length - EARLY_EVENT_LIMIT) : kept;
}

/** The context's state with the early events of the same capture applied in revision order. */
export function applyEarlyEvents(start: ScrollCaptureSnapshot, events: ScrollCaptureSnapshot[]): ScrollCaptureSnapshot {
  return events
    .filter((e) => e.captureId === start.captureId)
    .sort((a, b) => a.revision - b.revision)
    .reduce(mergeScrollCaptureState, start);
}

export type ScrollAction = "pause" | "resume" | "finish" | "cancel" | "move" | "confirm";

export function ScrollCaptureWindow(props: { label: string }) {
  const [context, setContext] = useState<ScrollCaptureWindowContext | null>(null);
  const [state, setState] = useState<ScrollCaptureSnapshot | null>(null);
  const [previewUrl, setPreviewUrl] = useState<string | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const stateRef = useRef<ScrollCaptureSnapshot | null>(null);
  const hudReadySent = useRef<string | null>(null);
  const role = scrollWindowRole(props.label);
  const t = translator(context?.language ?? undefined);

  const feed = useCallback((next: unknown) => {
    const current = stateRef.current;
    if (!current) return;
    const merged = mergeScrollCaptureState(current, next);
    if (merged !== current) {
      stateRef.current = merged;
      setState(merged);
    }
  }, []);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    let url: string | null = null;
    let early: ScrollCaptureSnapshot[] = [];
    const start = async () => {
      if (!role) throw new Error(`Unsupported scroll capture window label: ${props.label}`);
      // Subscribed first, so no change is lost while the context loads.
      const stop = await scrollCaptureBridge.listenState((payload) => {
        if (!isScrollCaptureState(payload)) return;
        if (stateRef.current) feed(payload);
        else early = keepEarlyEvent(early, payload);
      });
      if (!alive) return stop();
      unlisten = stop;
      const answer = await scrollCaptureBridge.getWindowContext(props.label);
      if (!isScrollCaptureWindowContext(answer)) throw new Error("The backend returned an invalid scroll capture window context");
      if (answer.role !== role) throw new Error(`Scroll capture window role mismatch: expected ${role}, received ${answer.role}`);
      if (!alive) return;
      applyDocumentLanguage(document, answer.language ?? undefined);
      if (role === "selector") {
        const bytes = await scrollCaptureBridge.getSelectorPreview(answer.state.captureId);
        if (!bytes || bytes.byteLength === 0) throw new Error("The selector preview is empty");
        const made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
        if (!alive) return URL.revokeObjectURL(made);
        url = made;
        setPreviewUrl(made);
      }
      if (!isScrollCaptureState(answer.state)) throw new Error("Invalid scroll capture state event");
      const merged = applyEarlyEvents({ ...answer.state }, early);
      early = [];
      stateRef.current = merged;
      setContext(answer);
      setState(merged);
    };
    start().catch((error) => {
      if (alive) setInitError(error instanceof Error ? error.message : String(error));
    });
    return () => {
      alive = false;
      unlisten?.();
      if (url) URL.revokeObjectURL(url);
    };
  }, [props.label, role, feed]);

  // The control bar tells the back end once per capture that it is on screen.
  useEffect(() => {
    if (role !== "hud" || !state || hudReadySent.current === state.captureId) return;
    const id = state.captureId;
    hudReadySent.current = id;
    let sent = false;
    const send = () => {
      if (sent) return;
      sent = true;
      scrollCaptureBridge.markHudReady(id).then(
        () => (document.documentElement.dataset.scrollHudReady = "true"),
        (error) => setInitError(errorText(error)),
      );
    };
    const timer = window.setTimeout(send, 80);
    requestAnimationFrame(() => requestAnimationFrame(send));
    return () => window.clearTimeout(timer);
  }, [role, state]);

  const act = useCallback(
    async (action: ScrollAction, extra: Record<string, unknown> = {}): Promise<ScrollCaptureSnapshot> => {
      const current = stateRef.current;
      if (!current) throw new Error("The scroll capture session is not ready");
      const command = {
        pause: SCROLL_CAPTURE_COMMANDS.pause,
        resume: SCROLL_CAPTURE_COMMANDS.resume,
        finish: SCROLL_CAPTURE_COMMANDS.finish,
        cancel: SCROLL_CAPTURE_COMMANDS.cancel,
        move: SCROLL_CAPTURE_COMMANDS.moveRegion,
        confirm: SCROLL_CAPTURE_COMMANDS.confirmRegion,
      }[action];
      const answer = await scrollCaptureBridge.invokeAction(command, {
        captureId: current.captureId,
        expectedRevision: current.revision,
        ...extra,
      });
      feed(answer);
      return stateRef.current ?? current;
    },
    [feed],
  );

  const onSelectorReady = useCallback(async (captureId: string) => {
    try {
      await scrollCaptureBridge.markSelectorReady(captureId);
      document.documentElement.dataset.scrollSelectorReady = "true";
    } catch (error) {
      setInitError(errorText(error));
      throw error;
    }
  }, []);

  if (initError) {
    if (role === "frame") return <div className="capture-window" data-role="scroll-capture-frame" />;
    return (
      // The selector's page hides everything but the selector until it draws: the error must show.
      <div className={role === "selector" ? "scroll-capture-selector scroll-window-status" : "scroll-window-status"} data-init-error="true">
        <Alert type="error" showIcon message={t("scroll_window_init_failed")} description={initError} />
      </div>
    );
  }
  if (!context || !state) {
    if (role === "frame") return <div className="capture-window" data-role="scroll-capture-frame" />;
    return <Busy text={t("scroll_window_preparing")} />;
  }
  if (role === "selector") {
    if (!previewUrl) return <Busy text={t("scroll_window_loading_preview")} />;
    return (
      <ScrollSelectorView
        captureId={state.captureId}
        frozenScreenshotUrl={previewUrl}
        scaleFactor={context.scaleFactor ?? 1}
        displayWidth={context.displayWidth ?? 1}
        displayHeight={context.displayHeight ?? 1}
        minRegionWidth={context.minRegionWidth ?? 160}
        minRegionHeight={context.minRegionHeight ?? 200}
        initialRegion={context.initialRegion ?? null}
        language={context.language ?? undefined}
        disabled={!["selecting", "ready", "error"].includes(state.phase)}
        onReady={onSelectorReady}
        onConfirm={(region: ScrollRegion) => act("confirm", { region }).then(() => undefined)}
        onCancel={() => act("cancel", { source: "selector" }).then(() => undefined)}
      />
    );
  }
  if (role === "hud") {
    return (
      <ScrollCaptureHud
        state={state}
        language={context.language ?? undefined}
        automaticCapture={context.automaticCapture === true}
        keyboardControls={state.keyboardControls === true}
        scaleFactor={context.scaleFactor ?? 1}
        displayHeight={context.displayHeight ?? undefined}
        act={act}
      />
    );
  }
  return <div className="capture-window" data-role="scroll-capture-frame" data-phase={state.phase} />;
}

function Busy(props: { text: string }) {
  return (
    <div className="scroll-window-status">
      <Spin tip={props.text}>
        <span />
      </Spin>
    </div>
  );
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  const message = (error as { message?: unknown })?.message;
  return typeof message === "string" ? message : String(error);
}
