// What every scroll-capture window does on mounting: follow its capture's state and, two
// frames after mounting (the page is then on screen), report itself ready.
import { useEffect } from "react";
import { onScrollCaptureState, type ScrollCaptureSnapshot } from "./api";

export function useCaptureWindow(
  captureId: string,
  onState: (s: ScrollCaptureSnapshot) => void,
  reportReady: (args: { captureId: string }) => Promise<unknown>,
  readyFlag: string,
) {
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let alive = true;
    void onScrollCaptureState((s) => {
      if (s.captureId === captureId) onState(s);
    }).then((u) => (alive ? (unlisten = u) : u()));
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        reportReady({ captureId }).then(
          () => (document.documentElement.dataset[readyFlag] = "true"),
          () => undefined,
        );
      }),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [captureId]);
}
