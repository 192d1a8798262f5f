// The frozen-capture window: the still image of its display, on which the user
// drags a region (and drags it again to adjust), Enter captures, Esc cancels.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { translator } from "../../i18n/catalogue";
import { applyDocumentLanguage } from "../../i18n/document";
import {
  defaultBridge,
  frozenPreviewBlob,
  shortErrorText,
  toPhysicalRegion,
  type FrozenCaptureBridge,
  type FrozenCaptureContext,
} from "./frozenCapture";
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
        // Tests and benchmarks see from here when the window was drawn and ready.
        document.documentElement.dataset.frozenCaptureReady = "true";
        bridge.ready().catch(() => {
          setUnconfirmable(true);
          bridge.cancel(true).catch(() => {});
        });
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

  if (!context) return null;

  const point = (event: ReactPointerEvent) => {
    const box = surface.current!.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };
  const inside = (p: { x: number; y: number }) =>
    !!rect && p.x >= rect.x && p.x <= rect.x + rect.width && p.y >= rect.y && p.y <= rect.y + rect.height;

  const onPointerDown = (event: ReactPointerEvent) => {
    if (busy || event.button !== 0) return;
    if ((event.target as HTMLElement).closest(".frozen-capture-toolbar")) return;
    const p = point(event);
    surface.current!.setPointerCapture(event.pointerId);
    if (rect && inside(p)) {
      drag.current = { kind: "move", offsetX: p.x - rect.x, offsetY: p.y - rect.y };
    } else {
      drag.current = { kind: "draw", startX: p.x, startY: p.y };
      setRect({ x: p.x, y: p.y, width: 0, height: 0 });
    }
  };
  const onPointerMove = (event: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = point(event);
    const maxW = context.display.width / ratio;
    const maxH = context.display.height / ratio;
    if (d.kind === "draw") {
      const x2 = Math.min(Math.max(p.x, 0), maxW);
      const y2 = Math.min(Math.max(p.y, 0), maxH);
      setRect({
        x: Math.min(d.startX, x2),
        y: Math.min(d.startY, y2),
        width: Math.abs(x2 - d.startX),
        height: Math.abs(y2 - d.startY),
      });
    } else if (rect) {
      setRect({
        ...rect,
        x: Math.min(Math.max(p.x - d.offsetX, 0), maxW - rect.width),
        y: Math.min(Math.max(p.y - d.offsetY, 0), maxH - rect.height),
      });
    }
  };
  const onPointerUp = () => {
    drag.current = null;
  };

  const hint = message ?? (imageOk === false ? t("frozen_capture_failed") : region ? t("frozen_capture_ready") : t("frozen_capture_instruction"));

  return (
    <div
      ref={surface}
      className={`frozen-capture-surface${busy ? " is-busy" : ""}`}
      role="application"
      aria-label={t("frozen_capture_title")}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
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
      <div className="frozen-capture-toolbar">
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
