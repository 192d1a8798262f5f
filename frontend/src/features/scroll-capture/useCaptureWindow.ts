// What every scroll-capture window does on mounting: follow its capture's state and, two
// frames after mounting (the page is then on screen), report itself ready. The answer names
// the user's language, which the window then shows its texts in.
import { useEffect, useState } from "react";
import { applyDocumentLanguage } from "../../i18n/document";
import { onScrollCaptureState, type CaptureWindowReady, type ScrollCaptureSnapshot } from "./api";

export function useCaptureWindow(
  captureId: string,
  onState: (s: ScrollCaptureSnapshot) => void,
  reportReady: (args: { captureId: string }) => Promise<CaptureWindowReady>,
  readyFlag: string,
): string | undefined {
  const [language, setLanguage] = useState<string | undefined>(undefined);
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
              setLanguage(answer?.language);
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
  return language;
}
