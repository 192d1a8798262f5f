// What every scroll-capture window does on mounting: follow its capture's state and, two
// frames after mounting (the page is then on screen), report itself ready. The answer names
// the user's language, which the window then shows its texts in, and what else the window needs.
import { useEffect, useState } from "react";
import { applyDocumentLanguage } from "../../i18n/document";
import { onScrollCaptureState, type CaptureWindowReady, type ScrollCaptureSnapshot } from "./api";

export function useCaptureWindow<Ready extends CaptureWindowReady>(
  captureId: string,
  onState: (s: ScrollCaptureSnapshot) => void,
  reportReady: (args: { captureId: string }) => Promise<Ready>,
  readyFlag: string,
): Ready | undefined {
  const [ready, setReady] = useState<Ready | undefined>(undefined);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let alive = true;
    void onScrollCaptureState((s) => {
      if (s.captureId === captureId) onState(s);
    }).then((u) => (alive ? (unlisten = u) : u()));
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        reportReady({ captureId }).then(
          (answer) => {
            if (alive) {
              applyDocumentLanguage(document, answer?.language);
              setReady(answer);
            }
            document.documentElement.dataset[readyFlag] = "true";
          },
          () => undefined,
        );
      }),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [captureId]);
  return ready;
}
