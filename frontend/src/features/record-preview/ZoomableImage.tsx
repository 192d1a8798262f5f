// The image preview used by every image pane: fit to width or whole, zoom buttons, Ctrl+wheel
// zoom around the pointer, reset, and panning by dragging a zoomed or width-fitted image.
import { Button, Tooltip } from "antd";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { clampZoom, resolveFit, wheelFactor, zoomAround, zoomLabel, ZOOM_STEP, type FitChoice, type FitMode } from "./imageZoom";

export function ZoomableImage(props: { url: string; alt: string; t: Translator; fit?: FitChoice; onError?: () => void }) {
  const { t } = props;
  const viewport = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<{ w: number; h: number } | null>(null);
  const [fit, setFit] = useState<FitMode>("contain");
  const [zoom, setZoom] = useState(1);
  const [failed, setFailed] = useState(false);
  const [box, setBox] = useState({ w: 0, h: 0 });
  const pendingScroll = useRef<{ left: number; top: number } | null>(null);
  const drag = useRef<{ x: number; y: number; left: number; top: number } | null>(null);

  useEffect(() => {
    setNatural(null);
    setFailed(false);
    setZoom(1);
  }, [props.url]);

  useLayoutEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => setBox({ w: el.clientWidth, h: el.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The base size of zoom 1 in the current fit.
  const base = (() => {
    if (!natural || box.w === 0) return null;
    const widthScale = box.w / natural.w;
    const scale = fit === "width" ? widthScale : Math.min(widthScale, box.h > 0 ? box.h / natural.h : widthScale, 1);
    return { w: natural.w * scale, h: natural.h * scale };
  })();

  useLayoutEffect(() => {
    const el = viewport.current;
    if (el && pendingScroll.current) {
      el.scrollLeft = pendingScroll.current.left;
      el.scrollTop = pendingScroll.current.top;
      pendingScroll.current = null;
    }
  }, [zoom]);

  const zoomTo = useCallback(
    (next: number, pointer?: { x: number; y: number }) => {
      const el = viewport.current;
      const clamped = clampZoom(next, fit);
      if (el && clamped !== zoom) {
        const at = pointer ?? { x: el.clientWidth / 2, y: el.clientHeight / 2 };
        pendingScroll.current = zoomAround({ left: el.scrollLeft, top: el.scrollTop }, at, zoom, clamped);
      }
      setZoom(clamped);
    },
    [fit, zoom],
  );

  // Ctrl+wheel (Meta on macOS) zooms; a plain wheel scrolls as usual.
  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      const rect = el.getBoundingClientRect();
      zoomTo(zoom * wheelFactor(e.deltaY, e.deltaMode, el.clientHeight), { x: e.clientX - rect.left, y: e.clientY - rect.top });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [zoom, zoomTo]);

  const pannable = zoom > 1 || fit === "width";
  const onPointerDown = (e: React.PointerEvent) => {
    const el = viewport.current;
    if (!el || !pannable || e.button !== 0) return;
    drag.current = { x: e.clientX, y: e.clientY, left: el.scrollLeft, top: el.scrollTop };
    el.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const el = viewport.current;
    if (!el || !drag.current) return;
    el.scrollLeft = drag.current.left - (e.clientX - drag.current.x);
    el.scrollTop = drag.current.top - (e.clientY - drag.current.y);
  };
  const endDrag = () => {
    drag.current = null;
  };

  if (failed) return <div className="zoomable-image-failed" role="alert">{t("image_preview_load_failed")}</div>;
  const fitName = fit === "width" ? t("image_fit_width") : t("image_fit_full");
  return (
    <div className="zoomable-image" data-fit={fit} data-zoom={zoom.toFixed(4)}>
      <div className="zoomable-image-tools">
        <span className="zoomable-image-label">{zoomLabel(fitName, zoom)}</span>
        <Button size="small" onClick={() => { setFit(fit === "width" ? "contain" : "width"); setZoom(1); }}>
          {fit === "width" ? t("image_fit_full") : t("image_fit_width")}
        </Button>
        <Tooltip title={t("zoom_out")}><Button size="small" aria-label={t("zoom_out")} onClick={() => zoomTo(zoom / ZOOM_STEP)}>−</Button></Tooltip>
        <Tooltip title={t("zoom_in")}><Button size="small" aria-label={t("zoom_in")} onClick={() => zoomTo(zoom * ZOOM_STEP)}>+</Button></Tooltip>
        <Button size="small" onClick={() => zoomTo(1)}>{t("zoom_reset")}</Button>
      </div>
      <div
        ref={viewport}
        className={`zoomable-image-viewport${pannable ? " pannable" : ""}`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      >
        <img
          src={props.url}
          alt={props.alt}
          draggable={false}
          style={base ? { width: base.w * zoom, height: base.h * zoom, maxWidth: "none" } : { maxWidth: "100%" }}
          onLoad={(e) => {
            const img = e.currentTarget;
            const n = { w: img.naturalWidth, h: img.naturalHeight };
            setNatural(n);
            setFit(resolveFit(props.fit ?? "auto", n.w, n.h));
            setZoom(1);
          }}
          onError={() => {
            setFailed(true);
            props.onError?.();
          }}
        />
      </div>
    </div>
  );
}
