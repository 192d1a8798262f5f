// The scroll-capture selector: the shell paints the frozen display under this page; the user
// drags the region to capture, Enter starts the capture, Esc cancels it.
import { useCallback, useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import { cancelScrollCapture, confirmScrollRegion, scrollSelectorReady, type ScrollRegion } from "./api";
import "../../appearance/captureToolbar.css";
import "./scrollCapture.css";
import { useCaptureWindow } from "./useCaptureWindow";

const labelPrefix = "scroll-capture-selector-";

/** The region in physical pixels of the display for a rectangle in page pixels. */
export function physicalRegion(rect: ScrollRegion, ratio: number): ScrollRegion {
  const x = Math.max(0, Math.floor(rect.x * ratio));
  const y = Math.max(0, Math.floor(rect.y * ratio));
  return { x, y, width: Math.ceil((rect.x + rect.width) * ratio) - x, height: Math.ceil((rect.y + rect.height) * ratio) - y };
}

export function ScrollSelectorView(props: { label: string }) {
  const captureId = props.label.startsWith(labelPrefix) ? props.label.slice(labelPrefix.length) : "";
  const [rect, setRect] = useState<ScrollRegion | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const revision = useRef(0);
  const start = useRef<{ x: number; y: number } | null>(null);
  const ratio = window.devicePixelRatio || 1;

  const language = useCaptureWindow(captureId, (s) => (revision.current = s.revision), scrollSelectorReady, "scrollSelectorReady")?.language;
  const t = translator(language);

  const region = rect && rect.width > 0 && rect.height > 0 ? physicalRegion(rect, ratio) : null;

  const confirm = useCallback(async () => {
    if (!region || busy) return;
    setBusy(true);
    try {
      await confirmScrollRegion({ captureId, expectedRevision: revision.current, region });
    } catch (error) {
      setMessage(String((error as { message?: string })?.message ?? error));
      setBusy(false);
    }
  }, [captureId, region, busy]);

  const cancel = useCallback(() => {
    void cancelScrollCapture({ captureId, expectedRevision: revision.current, source: "selector" }).catch(() => undefined);
  }, [captureId]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.repeat) return;
      if (event.key === "Escape") {
        event.preventDefault();
        cancel();
      } else if (event.key === "Enter") {
        event.preventDefault();
        void confirm();
      }
    };
    const onDown = (event: MouseEvent) => {
      if (event.button !== 0 || busy || (event.target as HTMLElement | null)?.closest?.(".scroll-selector-toolbar")) return;
      start.current = { x: event.clientX, y: event.clientY };
      setRect({ x: event.clientX, y: event.clientY, width: 0, height: 0 });
    };
    const onMove = (event: MouseEvent) => {
      const s = start.current;
      if (!s) return;
      const x2 = Math.min(Math.max(event.clientX, 0), window.innerWidth);
      const y2 = Math.min(Math.max(event.clientY, 0), window.innerHeight);
      setRect({ x: Math.min(s.x, x2), y: Math.min(s.y, y2), width: Math.abs(x2 - s.x), height: Math.abs(y2 - s.y) });
    };
    const onUp = () => (start.current = null);
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onDown);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [cancel, confirm, busy]);

  return (
    <div className="scroll-selector-surface" role="application">
      {rect && rect.width > 0 && rect.height > 0 && (
        <div className="scroll-selector-region" style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }} />
      )}
      <div className="capture-toolbar scroll-selector-toolbar">
        {message && <span role="status">{message}</span>}
        {region && (
          <span>
            {region.width} × {region.height}
          </span>
        )}
        <button type="button" onClick={cancel}>
          Esc
        </button>
        <button type="button" disabled={!region || busy} onClick={() => void confirm()}>
          {t("frozen_capture_confirm")}
        </button>
      </div>
    </div>
  );
}
