// The page's own window as a title bar drives it: minimize, maximize or restore, dragging, and
// whether it is maximized (followed through resizes while `tracking`). Failures become notices.
import { useCallback, useEffect, useMemo, useState } from "react";
import { getCurrentWindow } from "../ipc";
import type { Translator } from "../i18n/catalogue";
import { useFailureNotice } from "../feedback/failureNotice";

export interface WindowFrame {
  maximized: boolean;
  minimize: () => void;
  toggleMaximize: () => void;
  /** A press on a drag area: the window moves once the pointer has travelled past the drag
   * threshold with the button held, so a click stays a click. */
  pressDrag: (event: PointerPress) => void;
}

export type PointerPress = Pick<MouseEvent, "button" | "clientX" | "clientY">;

/** How far (CSS pixels) a held pointer travels before a press on a drag area moves the window. */
export const DRAG_THRESHOLD_PX = 6;

/** Calls `drag` once a primary-button press at `press` has moved past the threshold; a release,
 * a lost focus or a move without the button held first ends the watch. */
export function watchDrag(press: PointerPress, drag: () => void, target: Window = window): void {
  if (press.button !== 0) return;
  const stop = () => {
    target.removeEventListener("mousemove", onMove, true);
    target.removeEventListener("mouseup", stop, true);
    target.removeEventListener("blur", stop);
  };
  const onMove = (event: MouseEvent) => {
    if ((event.buttons & 1) === 0) return stop();
    if (Math.hypot(event.clientX - press.clientX, event.clientY - press.clientY) < DRAG_THRESHOLD_PX) return;
    stop();
    drag();
  };
  target.addEventListener("mousemove", onMove, true);
  target.addEventListener("mouseup", stop, true);
  target.addEventListener("blur", stop);
}

export function useWindowFrame(t: Translator, tracking: boolean): WindowFrame {
  const current = useMemo(() => getCurrentWindow(), []);
  const fail = useFailureNotice(t);
  const [maximized, setMaximized] = useState(false);

  const refresh = useCallback(
    () => current.isMaximized().then((value) => setMaximized(value === true), (error) => fail("diagnostics_error_window", error)),
    [current, fail],
  );

  useEffect(() => {
    if (!tracking) return;
    const onResize = () => void refresh();
    void refresh();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [tracking, refresh]);

  return {
    maximized,
    minimize: () => void current.minimize().catch((error) => fail("minimize", error)),
    toggleMaximize: () =>
      void current.toggleMaximize().then(refresh, (error) => fail(maximized ? "restore" : "maximize", error)),
    pressDrag: (press) =>
      watchDrag(press, () => void current.startDragging().catch((error) => fail("diagnostics_error_window", error))),
  };
}
