// The scroll-capture selector: the shell paints the frozen display under this page; the user
// drags the region to capture, Enter starts the capture, Esc cancels it.
import { useCallback, useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import { cancelScrollCapture, confirmScrollRegion, scrollSelectorReady, type ScrollRegion } from "./api";
import "../../appearance/captureToolbar.css";
import "./scrollCapture.css";
import { useCaptureWindow } from "./useCaptureWindow";
import { confirmFailure, defaultMinimum, regionValid, selectorNotice } from "./selectorNotice";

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

  const ready = useCaptureWindow(captureId, (s) => (revision.current = s.revision), scrollSelectorReady, "scrollSelectorReady");
  const t = translator(ready?.language);
  const minimum = {
    width: ready?.minRegionWidth && ready.minRegionWidth > 0 ? ready.minRegionWidth : defaultMinimum.width,
    height: ready?.minRegionHeight && ready.minRegionHeight > 0 ? ready.minRegionHeight : defaultMinimum.height,
  };

  const region = rect && rect.width > 0 && rect.height > 0 ? physicalRegion(rect, ratio) : null;
  const valid = regionValid(region, minimum);

  const confirm = useCallback(async () => {
    if (!region || !valid || busy) return;
    setBusy(true);
    try {
      await confirmScrollRegion({ captureId, expectedRevision: revision.current, region });
    } catch (error) {
      setMessage(confirmFailure(error, t));
      setBusy(false);
    }
  }, [captureId, region, valid, busy, t]);

  const cancel = useCallback(() => {
    void cancelScrollCapture({ captureId, expectedRevision: revision.current, source: "selector" }).catch(() =>
      setMessage(t("scroll_selector_cancel_failed")),
    );
  }, [captureId, t]);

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
      setMessage(null);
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

  const notice = selectorNotice(region, minimum, message, t);
  return (
    <div className="scroll-selector-surface" role="application" aria-label={t("scroll_selector_aria")} aria-busy={busy}>
      {rect && rect.width > 0 && rect.height > 0 && (
        <div
          className="scroll-selector-region"
          data-valid={valid ? "true" : "false"}
          style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }}
        >
          {region && <span className="scroll-selector-size">{t("scroll_selector_selected_size", String(region.width), String(region.height))}</span>}
        </div>
      )}
      <div className="scroll-selector-notice" data-tone={notice.tone} role={notice.tone === "error" ? "alert" : undefined}>
        {notice.text}
      </div>
      <div className="scroll-selector-live" aria-live="polite">
        {notice.text}
      </div>
      <div className="capture-toolbar scroll-selector-toolbar">
        <button type="button" data-action="cancel" onClick={cancel}>
          {t("cancel")}
        </button>
        <button type="button" data-action="confirm" disabled={!valid || busy} onClick={() => void confirm()}>
          {t("scroll_selector_confirm")}
        </button>
      </div>
    </div>
  );
}
