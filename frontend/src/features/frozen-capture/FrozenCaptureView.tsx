// The frozen-capture window: the still image of its display, on which the user
// drags a region (and drags it again to adjust), Enter captures, Esc cancels.
import { useCallback, useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import { applyDocumentLanguage } from "../../i18n/document";
import { defaultBridge, type FrozenCaptureBridge } from "./api";
import { frozenPreviewBlob, shortErrorText, toPhysicalRegion, type FrozenCaptureContext } from "./frozenCapture";
import "../../appearance/captureToolbar.css";
import "./frozenCapture.css";

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

type Drag = { kind: "draw"; startX: number; startY: number } | { kind: "move"; offsetX: number; offsetY: number };

// Ready is reported once per capture, even if the view mounts twice.
const reportedReady = new Set<string>();

function pixelRatio(context: FrozenCaptureContext): number {
  return window.devicePixelRatio || context.display.scaleFactor || 1;
}

export function FrozenCaptureView(props: { bridge?: FrozenCaptureBridge }) {
  const bridge = props.bridge ?? defaultBridge;
  const [context, setContext] = useState<FrozenCaptureContext | null>(null);
  const [imageUrl, setImageUrl] = useState("");
  const [imageOk, setImageOk] = useState<boolean | null>(null);
  const [ratio, setRatio] = useState(1);
  const [rect, setRect] = useState<Rect | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [unconfirmable, setUnconfirmable] = useState(false);
  const drag = useRef<Drag | null>(null);
  // What the window-level mouse handlers read of the latest render.
  const live = useRef<{ rect: Rect | null; busy: boolean }>({ rect: null, busy: false });
  live.current = { rect, busy };
  const surface = useRef<HTMLDivElement>(null);

  // Loading: context, then the preview; any failure ends the capture as failed.
  useEffect(() => {
    let alive = true;
    let url = "";
    (async () => {
      try {
        const ctx = await bridge.context();
        if (!alive) return;
        if (!ctx.nativePreview) {
          const blob = frozenPreviewBlob(await bridge.preview());
          if (!blob) throw new Error("Empty frozen preview");
          if (!alive) return;
          url = URL.createObjectURL(blob);
          setImageUrl(url);
        } else {
          setImageOk(true);
        }
        applyDocumentLanguage(document, ctx.language);
        setRatio(pixelRatio(ctx));
        setContext(ctx);
      } catch {
        if (alive) bridge.cancel(true).catch(() => {});
      }
    })();
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [bridge]);

  useEffect(() => {
    if (!context) return;
    const onResize = () => setRatio(pixelRatio(context));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [context]);

  // Once the image shows the display at its size, two frames later, the back end hears "ready".
  useEffect(() => {
    if (!context || imageOk !== true || reportedReady.has(context.captureId)) return;
    reportedReady.add(context.captureId);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        bridge.ready().then(
          // Tests and benchmarks see from here when the window was drawn and the back end told.
          () => {
            document.documentElement.dataset.frozenCaptureReady = "true";
          },
          () => {
            setUnconfirmable(true);
            bridge.cancel(true).catch(() => {});
          },
        );
      }),
    );
  }, [bridge, context, imageOk]);

  const t = translator(context?.language);
  const region = context && rect && rect.width > 0 && rect.height > 0 ? toPhysicalRegion(rect, ratio, context.display) : null;
  const canConfirm = !!region && imageOk === true && !unconfirmable && !busy;

  const confirm = useCallback(async () => {
    if (!region || !canConfirm) return;
    setBusy(true);
    try {
      await bridge.confirm(region);
    } catch (error) {
      setMessage(`${t("frozen_capture_failed")} ${shortErrorText(error)}`);
      setBusy(false);
    }
  }, [bridge, region, canConfirm, t]);

  const cancel = useCallback(async () => {
    setBusy(true);
    try {
      await bridge.cancel(false);
    } catch {
      setMessage(t("frozen_capture_failed"));
      setBusy(false);
    }
  }, [bridge, t]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.repeat) return;
      if (event.key === "Escape") {
        event.preventDefault();
        void cancel();
      } else if (event.key === "Enter" && canConfirm) {
        event.preventDefault();
        void confirm();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [cancel, confirm, canConfirm]);

  useEffect(() => {
    if (!context) return;
    const maxW = context.display.width / ratio;
    const maxH = context.display.height / ratio;
    const onMove = (event: MouseEvent) => {
      const d = drag.current;
      if (!d || !surface.current) return;
      const box = surface.current.getBoundingClientRect();
      const p = { x: event.clientX - box.left, y: event.clientY - box.top };
      if (d.kind === "draw") {
        const x2 = Math.min(Math.max(p.x, 0), maxW);
        const y2 = Math.min(Math.max(p.y, 0), maxH);
        setRect({ x: Math.min(d.startX, x2), y: Math.min(d.startY, y2), width: Math.abs(x2 - d.startX), height: Math.abs(y2 - d.startY) });
      } else {
        setRect((r) =>
          r && {
            ...r,
            x: Math.min(Math.max(p.x - d.offsetX, 0), maxW - r.width),
            y: Math.min(Math.max(p.y - d.offsetY, 0), maxH - r.height),
          },
        );
      }
    };
    const onUp = () => {
      drag.current = null;
    };
    const onDown = (event: MouseEvent) => {
      const { rect: r, busy: isBusy } = live.current;
      if (isBusy || event.button !== 0 || !surface.current) return;
      if ((event.target as HTMLElement | null)?.closest?.(".frozen-capture-toolbar")) return;
      event.preventDefault();
      const box = surface.current.getBoundingClientRect();
      const p = { x: event.clientX - box.left, y: event.clientY - box.top };
      if (r && p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height) {
        drag.current = { kind: "move", offsetX: p.x - r.x, offsetY: p.y - r.y };
      } else {
        drag.current = { kind: "draw", startX: p.x, startY: p.y };
        setRect({ x: p.x, y: p.y, width: 0, height: 0 });
      }
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [context, ratio]);

  if (!context) return null;

  const instruction = context.frozen === false ? t("region_capture_instruction") : t("frozen_capture_instruction");
  const hint = message ?? (imageOk === false ? t("frozen_capture_failed") : region ? t("frozen_capture_ready") : instruction);

  return (
    <div
      ref={surface}
      className={`frozen-capture-surface${busy ? " is-busy" : ""}`}
      role="application"
      aria-label={t("frozen_capture_title")}
    >
      {imageUrl && (
        <img
          className="frozen-capture-image"
          src={imageUrl}
          alt=""
          draggable={false}
          style={{ width: context.display.width / ratio, height: context.display.height / ratio }}
          onLoad={(e) =>
            setImageOk(
              e.currentTarget.naturalWidth === context.display.width && e.currentTarget.naturalHeight === context.display.height,
            )
          }
          onError={() => setImageOk(false)}
        />
      )}
      {rect && rect.width > 0 && rect.height > 0 && (
        <div className="frozen-capture-region" style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }} />
      )}
      <div className="capture-toolbar frozen-capture-toolbar">
        <span className="frozen-capture-message" role="status">
          {hint}
        </span>
        {region && (
          <span className="frozen-capture-size">
            {region.width} × {region.height}
          </span>
        )}
        <button type="button" className="frozen-capture-cancel" disabled={busy} onClick={() => void cancel()}>
          Esc
        </button>
        <button type="button" className="frozen-capture-confirm" disabled={!canConfirm} onClick={() => void confirm()}>
          {t("frozen_capture_confirm")}
        </button>
      </div>
    </div>
  );
}
