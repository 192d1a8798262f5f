// Fit and zoom rules of the image preview: which fit an image opens in, the zoom limits of each
// fit, and the Ctrl+wheel step with its delta normalised to pixels and clamped per event.
export type FitMode = "contain" | "width";
export type FitChoice = FitMode | "auto";

export const ZOOM_STEP = 1.15;
export const ZOOM_MAX = 10;
const LINE_PX = 40;
const WHEEL_CLAMP = 120;

/** "auto" fits the width of images at least twice as tall as wide, else the whole image. */
export function resolveFit(choice: FitChoice, width: number, height: number): FitMode {
  if (choice !== "auto") return choice;
  return width > 0 && height >= 2 * width ? "width" : "contain";
}

export function zoomMin(fit: FitMode): number {
  return fit === "width" ? 1 : 0.1;
}

export function clampZoom(zoom: number, fit: FitMode): number {
  if (!Number.isFinite(zoom)) return 1;
  return Math.min(ZOOM_MAX, Math.max(zoomMin(fit), zoom));
}

/** WheelEvent.deltaMode: 0 pixels, 1 lines, 2 pages. */
export function wheelPixels(delta: number, deltaMode: number, viewportHeight: number): number {
  if (deltaMode === 1) return delta * LINE_PX;
  if (deltaMode === 2) return delta * Math.max(120, viewportHeight);
  return delta;
}

/** The zoom factor of one wheel event: 1.15 ^ (−delta / 120), delta clamped to ±120 pixels. */
export function wheelFactor(delta: number, deltaMode: number, viewportHeight: number): number {
  const px = Math.max(-WHEEL_CLAMP, Math.min(WHEEL_CLAMP, wheelPixels(delta, deltaMode, viewportHeight)));
  return Math.pow(ZOOM_STEP, -px / 120);
}

/**
 * The scroll offsets that keep the image point under the pointer in place when the zoom changes
 * from `from` to `to`; `pointer` is relative to the viewport, `scroll` its current scroll offset.
 */
export function zoomAround(scroll: { left: number; top: number }, pointer: { x: number; y: number }, from: number, to: number): { left: number; top: number } {
  const ratio = to / from;
  return { left: (scroll.left + pointer.x) * ratio - pointer.x, top: (scroll.top + pointer.y) * ratio - pointer.y };
}

/** The label: the fit mode's name, " · " and the zoom in percent. */
export function zoomLabel(fitName: string, zoom: number): string {
  return `${fitName} · ${Math.round(zoom * 100)}%`;
}
