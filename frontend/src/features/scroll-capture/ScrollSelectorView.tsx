// The scroll-capture selector: the frozen display fills the window; the user draws the region
// to capture, moves it or pulls one of its eight handles, Enter (or Start) starts the capture,
// Escape cancels it. Geometry runs in page pixels and becomes display pixels at the end.
import { useCallback, useEffect, useRef, useState } from "react";
import { translator } from "../../i18n/catalogue";
import type { ScrollRegion } from "./api";
import "../../appearance/captureToolbar.css";
import "./scrollCapture.css";
import { confirmFailure, regionValid, selectorNotice } from "./selectorNotice";

export type Handle = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w";
const HANDLES: Handle[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];

/** The region in display pixels for a rectangle in page pixels, scaled by (sx, sy) and kept on the display. */
export function displayRegion(rect: ScrollRegion, sx: number, sy: number, displayWidth: number, displayHeight: number): ScrollRegion {
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
  const left = clamp(Math.floor(rect.x * sx), 0, displayWidth - 1);
  const top = clamp(Math.floor(rect.y * sy), 0, displayHeight - 1);
  const right = clamp(Math.ceil((rect.x + rect.width) * sx), left + 1, displayWidth);
  const bottom = clamp(Math.ceil((rect.y + rect.height) * sy), top + 1, displayHeight);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

export type DragMode = { kind: "draw" } | { kind: "move" } | { kind: "resize"; handle: Handle };

/** The rectangle a drag gives: drawn from the press point, moved, or resized by its grabbed edges; always inside the bounds. */
export function dragRect(
  mode: DragMode,
  origin: ScrollRegion,
  press: { x: number; y: number },
  pointer: { x: number; y: number },
  bounds: { width: number; height: number },
): ScrollRegion {
  const px = Math.min(Math.max(pointer.x, 0), bounds.width);
  const py = Math.min(Math.max(pointer.y, 0), bounds.height);
  if (mode.kind === "draw") {
    const sx = Math.min(Math.max(press.x, 0), bounds.width);
    const sy = Math.min(Math.max(press.y, 0), bounds.height);
    return { x: Math.min(sx, px), y: Math.min(sy, py), width: Math.abs(px - sx), height: Math.abs(py - sy) };
  }
  const dx = px - press.x;
  const dy = py - press.y;
  if (mode.kind === "move") {
    const x = Math.min(Math.max(origin.x + dx, 0), Math.max(0, bounds.width - origin.width));
    const y = Math.min(Math.max(origin.y + dy, 0), Math.max(0, bounds.height - origin.height));
    return { ...origin, x, y };
  }
  let left = origin.x;
  let top = origin.y;
  let right = origin.x + origin.width;
  let bottom = origin.y + origin.height;
  const h = mode.handle;
  if (h.includes("w")) left = Math.min(Math.max(origin.x + dx, 0), right - 1);
  if (h.includes("e")) right = Math.max(Math.min(origin.x + origin.width + dx, bounds.width), left + 1);
  if (h.includes("n")) top = Math.min(Math.max(origin.y + dy, 0), bottom - 1);
  if (h.includes("s")) bottom = Math.max(Math.min(origin.y + origin.height + dy, bounds.height), top + 1);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** The pointer shape of a drag mode. */
export function dragCursor(mode: DragMode | null, busy: boolean): string {
  if (busy) return "wait";
  if (!mode) return "crosshair";
  if (mode.kind === "move") return "grabbing";
  if (mode.kind === "draw") return "crosshair";
  const h = mode.handle;
  if (h === "n" || h === "s") return "ns-resize";
  if (h === "e" || h === "w") return "ew-resize";
  if (h === "nw" || h === "se") return "nwse-resize";
  return "nesw-resize";
}

export interface ScrollSelectorProps {
  captureId: string;
  frozenScreenshotUrl: string;
  scaleFactor: number;
  displayWidth: number;
  displayHeight: number;
  minRegionWidth: number;
  minRegionHeight: number;
  initialRegion: ScrollRegion | null;
  language?: string;
  disabled: boolean;
  onReady: (captureId: string) => Promise<void>;
  onConfirm: (region: ScrollRegion) => Promise<void>;
  onCancel: () => Promise<void>;
}

export function ScrollSelectorView(props: ScrollSelectorProps) {
  const { captureId, displayWidth, displayHeight, scaleFactor, initialRegion } = props;
  const t = translator(props.language);
  const surface = useRef<HTMLDivElement | null>(null);
  const fromInitial = useCallback(
    () =>
      initialRegion
        ? {
            x: initialRegion.x / scaleFactor,
            y: initialRegion.y / scaleFactor,
            width: initialRegion.width / scaleFactor,
            height: initialRegion.height / scaleFactor,
          }
        : null,
    [initialRegion, scaleFactor],
  );
  const [rect, setRect] = useState<ScrollRegion | null>(fromInitial);
  const [drag, setDrag] = useState<{ mode: DragMode; origin: ScrollRegion; press: { x: number; y: number }; pointer: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [preview, setPreview] = useState<"loading" | "ready" | "failed">("loading");
  const [readyFor, setReadyFor] = useState<string | null>(null);
  const readySent = useRef<string | null>(null);
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });

  // A new capture, initial region or scale starts over from the initial region.
  useEffect(() => {
    setDrag(null);
    setRect(fromInitial());
  }, [captureId, fromInitial]);

  useEffect(() => {
    const onResize = () => {
      const el = surface.current;
      setSize({ width: el?.clientWidth || window.innerWidth, height: el?.clientHeight || window.innerHeight });
    };
    onResize();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const sx = displayWidth / Math.max(1, size.width);
  const sy = displayHeight / Math.max(1, size.height);
  const region = rect && rect.width > 0 && rect.height > 0 ? displayRegion(rect, sx, sy, displayWidth, displayHeight) : null;
  const minimum = { width: props.minRegionWidth, height: props.minRegionHeight };
  const valid = regionValid(region, minimum);
  const pending = busy || props.disabled;
  const canConfirm = preview === "ready" && readyFor === captureId && valid && !pending;

  // Once the frozen display is on the page, two frames later the back end hears of it, once per capture.
  useEffect(() => {
    if (preview !== "ready" || readySent.current === captureId) return;
    readySent.current = captureId;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        props.onReady(captureId).then(
          () => setReadyFor(captureId),
          () => (readySent.current = null),
        );
      }),
    );
  }, [preview, captureId, props.onReady]);

  // While an action runs or the selector is disabled, no drag goes on.
  useEffect(() => {
    if (!pending || !drag) return;
    surface.current?.releasePointerCapture?.(drag.pointer);
    setDrag(null);
  }, [pending, drag]);

  const confirm = useCallback(async () => {
    if (!canConfirm || !region) return;
    setBusy(true);
    try {
      await props.onConfirm(region);
    } catch (error) {
      setMessage(confirmFailure(error, t));
    } finally {
      setBusy(false);
    }
  }, [canConfirm, region, props.onConfirm, t]);

  const cancel = useCallback(() => {
    if (busy) return;
    setBusy(true);
    props
      .onCancel()
      .catch(() => setMessage(t("scroll_selector_cancel_failed")))
      .finally(() => setBusy(false));
  }, [busy, props.onCancel, t]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.repeat) return;
      if (event.key === "Escape") {
        event.preventDefault();
        cancel();
      }
    };
    // Focus comes back to the surface when the window gets it again.
    const onFocus = () => surface.current?.focus();
    window.addEventListener("keydown", onKey);
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", onFocus);
    };
  }, [cancel]);

  const local = (event: { clientX: number; clientY: number }) => {
    const box = surface.current?.getBoundingClientRect();
    return { x: event.clientX - (box?.left ?? 0), y: event.clientY - (box?.top ?? 0) };
  };

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.pointerType === "mouse" && event.button !== 0) return;
    const target = event.target as HTMLElement;
    if (pending || drag || target.closest(".scroll-selector-toolbar, .scroll-selector-notice")) return;
    const press = local(event);
    const handle = target.closest<HTMLElement>("[data-handle]")?.dataset.handle as Handle | undefined;
    let mode: DragMode;
    let origin: ScrollRegion;
    if (handle && rect) {
      mode = { kind: "resize", handle };
      origin = rect;
    } else if (rect && press.x >= rect.x && press.x <= rect.x + rect.width && press.y >= rect.y && press.y <= rect.y + rect.height) {
      mode = { kind: "move" };
      origin = rect;
    } else {
      mode = { kind: "draw" };
      origin = { ...press, width: 0, height: 0 };
      setRect(origin);
    }
    setMessage(null);
    setDrag({ mode, origin, press, pointer: event.pointerId });
    surface.current?.setPointerCapture?.(event.pointerId);
    surface.current?.focus();
    event.preventDefault();
  };
  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    setRect(dragRect(drag.mode, drag.origin, drag.press, local(event), size));
  };
  const endDrag = (event: React.PointerEvent<HTMLDivElement>, apply: boolean) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    if (apply) setRect(dragRect(drag.mode, drag.origin, drag.press, local(event), size));
    setDrag(null);
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing || event.repeat) return;
    if ((event.target as HTMLElement).closest(".scroll-selector-toolbar")) return;
    event.preventDefault();
    void confirm();
  };

  const notice =
    preview === "failed"
      ? { text: t("scroll_selector_screenshot_failed"), tone: "error" as const }
      : selectorNotice(region, minimum, message, t);
  const shown = rect && rect.width > 0 && rect.height > 0;
  return (
    <div
      ref={surface}
      className="scroll-capture-selector scroll-selector-surface"
      role="application"
      tabIndex={-1}
      aria-label={t("scroll_selector_aria")}
      aria-busy={pending}
      data-preview={preview}
      data-drag={drag ? (drag.mode.kind === "resize" ? drag.mode.handle : drag.mode.kind) : undefined}
      style={{ cursor: dragCursor(drag?.mode ?? null, busy), opacity: preview === "loading" ? 0 : 1 }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(e) => endDrag(e, true)}
      onPointerCancel={(e) => endDrag(e, false)}
      onLostPointerCapture={(e) => endDrag(e, false)}
      onKeyDown={onKeyDown}
    >
      <img
        className="scroll-selector-image"
        src={props.frozenScreenshotUrl}
        alt=""
        draggable={false}
        onLoad={(e) => {
          const img = e.currentTarget;
          setPreview(img.naturalWidth === displayWidth && img.naturalHeight === displayHeight ? "ready" : "failed");
        }}
        onError={() => setPreview("failed")}
      />
      {!shown && <div className="scroll-selector-dim" />}
      {shown && (
        <div
          className="scroll-selector-region"
          data-valid={valid ? "true" : "false"}
          style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height, cursor: drag ? undefined : "move" }}
        >
          {region && <span className="scroll-selector-size">{t("scroll_selector_selected_size", String(region.width), String(region.height))}</span>}
          {HANDLES.map((h) => (
            <span key={h} className="scroll-selector-handle" data-handle={h} style={{ cursor: dragCursor({ kind: "resize", handle: h }, false) }} />
          ))}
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
        <button type="button" data-action="confirm" disabled={!canConfirm} onClick={() => void confirm()}>
          {t("scroll_selector_confirm")}
        </button>
      </div>
    </div>
  );
}
