// The annotation editor: the image at full resolution on a drawing canvas, tools for text,
// letter markers, arrows, callouts and pen strokes, undo and redo, and saving a rendered PNG
// with the document it can be edited from again. The original image is never changed.
import { Alert, Button, Modal, Segmented, Slider, Space, Spin, Switch, Tooltip } from "antd";
import { Canvas, FabricImage, FabricText, Group, IText, Line, PencilBrush, Polyline, Rect, Ellipse, Triangle, util, version as fabricVersion, type FabricObject, type TPointerEventInfo } from "fabric";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { copyImageToClipboard, readImageAssetBytes, readImageFileBytes, writeClipboardText } from "../../desktop/api";
import { reportFrontendError } from "../../boot/errors";
import { errorText } from "../../feedback/failureNotice";
import { toast } from "../../feedback/toast";
import { deleteAnnotationDocument, deleteImageFile, saveAnnotatedImageBinary, upsertAnnotationDocument, type AnnotationDocumentAnswer } from "./api";
import {
  COLOR_PRESETS, EditHistory, LOAD_TIMEOUT_MS, TOOL_KEYS, grownBoard, growthPadding, letterAt, loadPreferences, outputRect, readDocument,
  renderFileName, snapshotKey, storePreferences, textFontSize, trimmedBoard, withinLimits, type AnnotationDocument, type Box, type Preferences, type Snapshot, type Tool,
} from "./annotationRules";

export interface AnnotationTarget {
  /** The record whose image is open; its delete waits until the editor closes. */
  recordId?: string | null;
  path?: string | null;
  sourceAssetFilePk?: number | null;
  stored?: AnnotationDocumentAnswer | null;
}

type Data = Record<string, unknown>;
const dataOf = (o: FabricObject): Data => ((o as unknown as { data?: Data }).data ?? {});
const isSource = (o: FabricObject) => dataOf(o).role === "source-image";
const USED_TOOLS: Tool[] = ["select", "text", "letter", "arrow", "callout", "pen", "mosaic"];

/**
 * A mosaic stroke: the source image reduced to a grid of `block` px cells, shown only under the
 * brush's path (points in image pixels). Answers a PNG data URL of the image's size.
 */
function mosaicStroke(img: HTMLImageElement, points: Array<{ x: number; y: number }>, brush: number, block: number): string {
  const w = img.naturalWidth, h = img.naturalHeight;
  const small = document.createElement("canvas");
  small.width = Math.max(1, Math.ceil(w / block));
  small.height = Math.max(1, Math.ceil(h / block));
  small.getContext("2d")!.drawImage(img, 0, 0, small.width, small.height);
  const out = document.createElement("canvas");
  out.width = w;
  out.height = h;
  const ctx = out.getContext("2d")!;
  ctx.lineWidth = brush;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.beginPath();
  ctx.moveTo(points[0].x, points[0].y);
  for (const p of points.slice(1)) ctx.lineTo(p.x, p.y);
  if (points.length === 1) ctx.lineTo(points[0].x + 0.01, points[0].y);
  ctx.stroke();
  ctx.globalCompositeOperation = "source-in";
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(small, 0, 0, small.width, small.height, 0, 0, small.width * block, small.height * block);
  return out.toDataURL("image/png");
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    const timer = window.setTimeout(() => reject(new Error("image load timed out")), LOAD_TIMEOUT_MS);
    img.onload = () => {
      window.clearTimeout(timer);
      resolve(img);
    };
    img.onerror = () => {
      window.clearTimeout(timer);
      reject(new Error("image could not be decoded"));
    };
    img.src = url;
  });
}

function arrowParts(head: { x: number; y: number }, tail: { x: number; y: number }, color: string, width: number, headMin: number) {
  const size = Math.max(headMin, 3.4 * width);
  const angle = (Math.atan2(head.y - tail.y, head.x - tail.x) * 180) / Math.PI;
  const line = new Line([tail.x, tail.y, head.x, head.y], { stroke: color, strokeWidth: width, strokeLineCap: "round" });
  const tip = new Triangle({ left: head.x, top: head.y, width: size, height: size, fill: color, angle: angle + 90, originX: "center", originY: "top" });
  return [line, tip];
}

export default function AnnotationEditor(props: { t: Translator; target: AnnotationTarget; onClose: () => void; onSaved: (doc: AnnotationDocumentAnswer | null) => void }) {
  const { t, target } = props;
  const host = useRef<HTMLDivElement | null>(null);
  const element = useRef<HTMLCanvasElement | null>(null);
  const canvas = useRef<Canvas | null>(null);
  const source = useRef<{ image: FabricImage; element: HTMLImageElement; width: number; height: number } | null>(null);
  const history = useRef(new EditHistory());
  const saved = useRef<string>("");
  const stored = useRef<AnnotationDocumentAnswer | null>(target.stored ?? null);
  const nextLetter = useRef(0);
  const [phase, setPhase] = useState<"loading" | "ready" | "failed">("loading");
  const [failure, setFailure] = useState<string>("");
  const [prefs, setPrefs] = useState<Preferences>(loadPreferences);
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [sizes, setSizes] = useState<{ source: string; output: string; objects: number; board: string }>({ source: "", output: "", objects: 0, board: "" });

  const updatePrefs = (patch: Partial<Preferences>) => {
    setPrefs((p) => {
      const next = { ...p, ...patch };
      storePreferences(next);
      return next;
    });
  };

  const annotations = () => canvas.current?.getObjects().filter((o) => !isSource(o)) ?? [];
  // Mosaic strokes never extend the output.
  const extending = () => annotations().filter((o) => dataOf(o).kind !== "mosaic");

  const snapshot = useCallback((): Snapshot => {
    const c = canvas.current!;
    const objects = annotations().map((o) => o.toObject(["data"]));
    const s = source.current!;
    return { json: JSON.stringify(objects), width: c.getWidth() / c.getZoom(), height: c.getHeight() / c.getZoom(), nextLetter: nextLetter.current, sourceLeft: s.image.left, sourceTop: s.image.top };
  }, []);

  /**
   * Gives the board the size `next` (in board coordinates): everything on it moves by the
   * board's shift, and the stage scrolls so the drawing keeps its place on screen as far as the
   * stage can scroll (a board smaller than the stage stays centred).
   */
  const moveBoard = useCallback((next: Box) => {
    const c = canvas.current!;
    const z = c.getZoom();
    const dx = -next.left, dy = -next.top;
    const before = element.current?.getBoundingClientRect();
    if (dx !== 0 || dy !== 0) {
      for (const o of c.getObjects()) {
        o.set({ left: o.left + dx, top: o.top + dy });
        o.setCoords();
      }
    }
    c.setDimensions({ width: Math.round(next.width * z), height: Math.round(next.height * z) });
    const after = element.current?.getBoundingClientRect();
    if (host.current && before && after) {
      host.current.scrollLeft += after.left - (before.left - dx * z);
      host.current.scrollTop += after.top - (before.top - dy * z);
    }
    c.requestRenderAll();
  }, []);

  /**
   * After an edit: with auto-trim the board is the image and the drawing plus the padding; without
   * it the board only grows where the drawing reached past it. False when the board would pass the
   * limits, and the edit is refused.
   */
  const adjustBoard = useCallback((): boolean => {
    const c = canvas.current!, s = source.current!;
    const z = c.getZoom();
    const board: Box = { left: 0, top: 0, width: c.getWidth() / z, height: c.getHeight() / z };
    const image: Box = { left: s.image.left, top: s.image.top, width: s.width, height: s.height };
    const reach = extending().map((o) => o.getBoundingRect() as Box);
    const next = prefsRef.current.autoCrop ? trimmedBoard(image, reach) : reach.length > 0 ? grownBoard(board, reach, growthPadding(s.width, s.height)) : board;
    if (!next) return false;
    if (next.left !== 0 || next.top !== 0 || Math.round(next.width * z) !== c.getWidth() || Math.round(next.height * z) !== c.getHeight()) moveBoard(next);
    return true;
  }, [moveBoard]);

  const refreshSizes = useCallback(() => {
    const s = source.current;
    if (!s) return;
    const out = outputRect({ left: s.image.left, top: s.image.top, width: s.width, height: s.height }, extending().map((o) => o.getBoundingRect() as Box));
    const c = canvas.current!;
    const board = `${Math.round(c.getWidth() / c.getZoom())}x${Math.round(c.getHeight() / c.getZoom())}`;
    setSizes({ source: `${s.width} × ${s.height}`, output: `${out.width} × ${out.height}`, objects: annotations().length, board });
  }, []);

  const commit = useCallback(() => {
    if (!canvas.current) return;
    if (!adjustBoard()) {
      // The board cannot take this drawing: back to the last step, with the limit message.
      toast({ kind: "warning", text: t("annotate_canvas_limit") });
      void restore(history.current.current());
      return;
    }
    const step = snapshot();
    history.current.push(step);
    setDirty(snapshotKey(step) !== saved.current);
    refreshSizes();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snapshot, refreshSizes, adjustBoard]);

  const restore = async (step: Snapshot | null) => {
    const c = canvas.current;
    if (!c || !step) return;
    try {
      for (const o of annotations()) c.remove(o);
      const s = source.current!;
      if (step.sourceLeft !== undefined && step.sourceTop !== undefined) {
        s.image.set({ left: step.sourceLeft, top: step.sourceTop });
        s.image.setCoords();
      }
      const z = c.getZoom();
      c.setDimensions({ width: Math.round(step.width * z), height: Math.round(step.height * z) });
      const objects = (await util.enlivenObjects(JSON.parse(step.json) as Record<string, unknown>[])) as FabricObject[];
      for (const o of objects) c.add(o);
      nextLetter.current = step.nextLetter;
      c.discardActiveObject();
      c.requestRenderAll();
      setDirty(snapshotKey(step) !== saved.current);
      refreshSizes();
    } catch (error) {
      toast({ kind: "error", text: t("annotate_restore_failed") });
      reportFrontendError("annotation_load", error);
    }
  };

  // Opening: the image, then the stored document or the image with its growth padding.
  useEffect(() => {
    let live = true;
    let url: string | null = null;
    (async () => {
      const bytes = typeof target.sourceAssetFilePk === "number"
        ? await readImageAssetBytes({ assetFilePk: target.sourceAssetFilePk })
        : await readImageFileBytes({ path: target.path ?? "" });
      url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
      const img = await loadImage(url);
      if (!live) return;
      const width = img.naturalWidth, height = img.naturalHeight;
      const doc = readDocument(stored.current?.documentJson);
      const pad = growthPadding(width, height);
      const board = doc ? { w: doc.artboardWidth, h: doc.artboardHeight, x: doc.sourceLeft, y: doc.sourceTop } : { w: width + 2 * pad, h: height + 2 * pad, x: pad, y: pad };
      if (!withinLimits(width, height) || !withinLimits(board.w, board.h)) {
        setFailure(t("annotate_canvas_limit"));
        setPhase("failed");
        return;
      }
      const c = new Canvas(element.current!, { width: board.w, height: board.h, preserveObjectStacking: true, backgroundColor: "#ffffff" });
      canvas.current = c;
      const image = new FabricImage(img, { left: board.x, top: board.y, originX: "left", originY: "top", selectable: false, evented: false, hasControls: false });
      (image as unknown as { data: Data }).data = { role: "source-image" };
      c.add(image);
      source.current = { image, element: img, width, height };
      if (doc) {
        const objects = (await util.enlivenObjects(doc.objects as Record<string, unknown>[])) as FabricObject[];
        for (const o of objects) c.add(o);
        nextLetter.current = objects.filter((o) => dataOf(o).kind === "letter").reduce((n, o) => Math.max(n, String((o as FabricText).text ?? "A").charCodeAt(0) - 64), 0);
      }
      fit();
      const first = snapshot();
      history.current.reset(first);
      saved.current = snapshotKey(first);
      refreshSizes();
      setPhase("ready");
    })().catch((error) => {
      if (!live) return;
      reportFrontendError("annotation_load", error);
      setFailure(t("annotate_load_failed"));
      setPhase("failed");
    });
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
      void canvas.current?.dispose();
      canvas.current = null;
    };
    // The editor is made for one target; a new target mounts a new editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const zoomTo = (zoom: number) => {
    const c = canvas.current;
    if (!c) return;
    const w = c.getWidth() / c.getZoom(), h = c.getHeight() / c.getZoom();
    const z = Math.min(4, Math.max(0.1, zoom));
    c.setZoom(z);
    c.setDimensions({ width: Math.round(w * z), height: Math.round(h * z) });
  };
  const fit = () => {
    const c = canvas.current, box = host.current;
    if (!c || !box) return;
    const w = c.getWidth() / c.getZoom(), h = c.getHeight() / c.getZoom();
    zoomTo(Math.min(2, (box.clientWidth - 160) / w, (box.clientHeight - 160) / h));
  };

  // Tools: the pointer handlers of the chosen tool.
  useEffect(() => {
    const c = canvas.current;
    if (!c || phase !== "ready") return;
    const tool = prefs.tool;
    c.isDrawingMode = tool === "pen";
    c.selection = tool === "select";
    for (const o of annotations()) o.selectable = tool === "select";
    if (tool === "pen") {
      const brush = new PencilBrush(c);
      brush.color = prefs.color;
      brush.width = prefs.strokeWidth;
      c.freeDrawingBrush = brush;
    }
    let start: { x: number; y: number } | null = null;
    let preview: FabricObject[] = [];
    let stroke: Array<{ x: number; y: number }> | null = null;
    let textAt: { x: number; y: number } | null = null;
    const edit = (text: IText, dropEmpty: boolean) => {
      // The typing field stays inside the drawer, whose focus trap would take the focus back.
      text.hiddenTextareaContainer = host.current;
      c.add(text);
      c.setActiveObject(text);
      text.enterEditing();
      text.hiddenTextarea?.focus();
      text.on("editing:exited", () => {
        if (dropEmpty && !text.text?.trim()) c.remove(text);
        commit();
      });
    };
    let calloutShape: FabricObject | null = null;
    const clearPreview = () => {
      for (const o of preview) c.remove(o);
      preview = [];
    };
    const shapeAt = (a: { x: number; y: number }, b: { x: number; y: number }, square: boolean): FabricObject => {
      let w = Math.abs(b.x - a.x), h = Math.abs(b.y - a.y);
      if (square) w = h = Math.max(w, h);
      const left = b.x < a.x ? a.x - w : a.x, top = b.y < a.y ? a.y - h : a.y;
      const style = { left, top, fill: "transparent", stroke: prefs.color, strokeWidth: prefs.strokeWidth };
      return prefs.calloutShape === "ellipse" ? new Ellipse({ ...style, rx: w / 2, ry: h / 2 }) : new Rect({ ...style, width: w, height: h });
    };
    const down = (e: TPointerEventInfo) => {
      const p = c.getScenePoint(e.e);
      // A click on an existing text edits that text rather than placing another over it.
      if ((tool === "text" || tool === "letter") && e.target instanceof IText && !isSource(e.target)) return;
      if (tool === "text") {
        // Placed once the click is over, so the canvas's own click handling leaves its editing alone.
        textAt = { x: p.x, y: p.y };
      } else if (tool === "letter") {
        const letter = letterAt(nextLetter.current);
        if (!letter) {
          toast({ kind: "info", text: t("annotate_letters_done") });
          return;
        }
        const mark = new FabricText(letter, { left: p.x, top: p.y, fontFamily: "Arial", fontWeight: "bold", fontSize: prefs.letterFontSize, fill: prefs.color, backgroundColor: "#ffffff", originX: "center", originY: "center", selectable: false });
        (mark as unknown as { data: Data }).data = { kind: "letter", color: prefs.color, strokeWidth: prefs.strokeWidth };
        nextLetter.current += 1;
        c.add(mark);
        commit();
      } else if (tool === "arrow" || tool === "callout") {
        start = { x: p.x, y: p.y };
      } else if (tool === "mosaic") {
        stroke = [{ x: p.x, y: p.y }];
      }
    };
    const move = (e: TPointerEventInfo) => {
      if (stroke) {
        const p = c.getScenePoint(e.e);
        stroke.push({ x: p.x, y: p.y });
        clearPreview();
        preview = [new Polyline(stroke.map((q) => ({ ...q })), { fill: "", stroke: "rgba(128,128,128,0.5)", strokeWidth: prefs.mosaicBrushSize, strokeLineCap: "round", strokeLineJoin: "round", selectable: false, evented: false })];
        c.add(preview[0]);
        c.requestRenderAll();
        return;
      }
      if (!start) return;
      const p = c.getScenePoint(e.e);
      clearPreview();
      if (tool === "arrow") preview = arrowParts(p, start, prefs.color, prefs.strokeWidth, 16);
      else if (!calloutShape) preview = [shapeAt(start, p, (e.e as MouseEvent).shiftKey)];
      else preview = [new Rect({ left: p.x, top: p.y, width: 80, height: 32, fill: "rgba(255,255,255,0.96)", stroke: prefs.color, strokeWidth: 1, rx: 6, ry: 6 })];
      for (const o of preview) {
        o.selectable = false;
        c.add(o);
      }
      c.requestRenderAll();
    };
    const up = (e: TPointerEventInfo) => {
      if (textAt) {
        const text = new IText("", {
          left: textAt.x, top: textAt.y, fontSize: textFontSize(source.current!.width, source.current!.height), fontWeight: 600, fill: prefs.color,
          backgroundColor: "rgba(255,255,255,0.82)", padding: 4,
        });
        (text as unknown as { data: Data }).data = { kind: "text", color: prefs.color, strokeWidth: prefs.strokeWidth };
        textAt = null;
        edit(text, true);
        return;
      }
      if (stroke) {
        const s = source.current!;
        const points = stroke.map((q) => ({ x: q.x - s.image.left, y: q.y - s.image.top }));
        stroke = null;
        clearPreview();
        void FabricImage.fromURL(mosaicStroke(s.element, points, prefs.mosaicBrushSize, prefs.mosaicBlockSize)).then((piece) => {
          piece.set({ left: s.image.left, top: s.image.top, originX: "left", originY: "top", hasControls: false, lockMovementX: true, lockMovementY: true, imageSmoothing: false });
          (piece as unknown as { data: Data }).data = { kind: "mosaic", color: prefs.color, strokeWidth: prefs.strokeWidth, mosaicBlockSize: prefs.mosaicBlockSize };
          c.add(piece);
          commit();
        });
        return;
      }
      if (!start) return;
      const p = c.getScenePoint(e.e);
      clearPreview();
      const from = start;
      start = null;
      if (Math.hypot(p.x - from.x, p.y - from.y) < 3 && !calloutShape) return;
      if (tool === "arrow") {
        // The head where the drag ends: the arrow points where the user went.
        const arrow = new Group(arrowParts(p, from, prefs.color, prefs.strokeWidth, 16), { selectable: false });
        (arrow as unknown as { data: Data }).data = { kind: "arrow", color: prefs.color, strokeWidth: prefs.strokeWidth };
        c.add(arrow);
        commit();
        return;
      }
      if (!calloutShape) {
        calloutShape = shapeAt(from, p, (e.e as MouseEvent).shiftKey);
        calloutShape.selectable = false;
        (calloutShape as unknown as { data: Data }).data = { kind: "callout", color: prefs.color, strokeWidth: prefs.strokeWidth, calloutShape: prefs.calloutShape, calloutPart: prefs.calloutShape };
        c.add(calloutShape);
        c.requestRenderAll();
        return;
      }
      // The label where the second drag ended, joined to the shape's nearest edge.
      const shape = calloutShape.getBoundingRect();
      calloutShape = null;
      const label = new IText("", { left: p.x, top: p.y, fontSize: textFontSize(source.current!.width, source.current!.height) * 0.8, fill: "#262626", backgroundColor: "rgba(255,255,255,0.96)", padding: 6 });
      (label as unknown as { data: Data }).data = { kind: "callout", color: prefs.color, strokeWidth: prefs.strokeWidth, calloutPart: "label" };
      const edge = { x: Math.min(Math.max(p.x, shape.left), shape.left + shape.width), y: Math.min(Math.max(p.y, shape.top), shape.top + shape.height) };
      const link = new Group(arrowParts(edge, p, prefs.color, prefs.strokeWidth, 12), { selectable: false });
      (link as unknown as { data: Data }).data = { kind: "callout", color: prefs.color, strokeWidth: prefs.strokeWidth, calloutPart: "line" };
      c.add(link);
      edit(label, false);
      commit();
    };
    const pathCreated = (e: { path: FabricObject }) => {
      (e.path as unknown as { data: Data }).data = { kind: "pen", color: prefs.color, strokeWidth: prefs.strokeWidth };
      commit();
    };
    const modified = () => commit();
    c.on("mouse:down", down);
    c.on("mouse:move", move);
    c.on("mouse:up", up);
    c.on("path:created", pathCreated);
    c.on("object:modified", modified);
    return () => {
      c.off("mouse:down", down);
      c.off("mouse:move", move);
      c.off("mouse:up", up);
      c.off("path:created", pathCreated);
      c.off("object:modified", modified);
      clearPreview();
      // A callout whose label was not placed yet stays as the shape drawn; the board is
      // still this editor's (it is not being closed).
      if (calloutShape && canvas.current === c) commit();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase, prefs.tool, prefs.color, prefs.strokeWidth, prefs.letterFontSize, prefs.calloutShape, prefs.mosaicBrushSize, prefs.mosaicBlockSize]);

  const render = async (): Promise<{ bytes: Uint8Array; box: Box }> => {
    const c = canvas.current!, s = source.current!;
    c.discardActiveObject();
    const box = outputRect({ left: s.image.left, top: s.image.top, width: s.width, height: s.height }, extending().map((o) => o.getBoundingRect() as Box));
    if (!withinLimits(box.width, box.height)) throw new Error(t("annotate_canvas_limit"));
    const z = c.getZoom();
    const url = c.toDataURL({ format: "png", multiplier: 1 / z, left: box.left * z, top: box.top * z, width: box.width * z, height: box.height * z });
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    return { bytes, box };
  };

  const documentOf = (): AnnotationDocument => {
    const c = canvas.current!, s = source.current!;
    return {
      schemaVersion: 1,
      fabricVersion,
      artboardWidth: c.getWidth() / c.getZoom(),
      artboardHeight: c.getHeight() / c.getZoom(),
      sourceLeft: s.image.left,
      sourceTop: s.image.top,
      objects: annotations().map((o) => o.toObject(["data"])),
    };
  };

  /** Saves when needed; answers the rendered path (null when nothing is annotated) or throws. */
  const save = async (): Promise<string | null> => {
    const c = canvas.current, s = source.current;
    if (!c || !s) return null;
    const step = snapshot();
    if (snapshotKey(step) === saved.current && stored.current) return stored.current.renderedPath;
    const pk = target.sourceAssetFilePk;
    if (annotations().length === 0) {
      if (stored.current && typeof pk === "number") {
        await deleteAnnotationDocument({ sourceAssetFilePk: pk });
        stored.current = null;
        props.onSaved(null);
        toast({ kind: "success", text: t("annotate_removed_version") });
      } else {
        toast({ kind: "info", text: t("annotate_cleared_nothing") });
      }
      saved.current = snapshotKey(step);
      setDirty(false);
      return null;
    }
    const { bytes, box } = await render();
    const rendered = await saveAnnotatedImageBinary(bytes, { headers: { "x-ocr-filename": renderFileName(new Date()) } });
    if (typeof pk === "number") {
      try {
        stored.current = await upsertAnnotationDocument({
          input: {
            sourceAssetFilePk: pk,
            renderedAssetFilePk: rendered.assetFilePk,
            documentJson: documentOf(),
            sourceWidth: s.width,
            sourceHeight: s.height,
            outputWidth: box.width,
            outputHeight: box.height,
          },
        });
      } catch (error) {
        // No orphan render is left behind.
        await deleteImageFile({ path: rendered.path }).catch(() => undefined);
        throw error;
      }
      props.onSaved(stored.current);
    }
    saved.current = snapshotKey(step);
    setDirty(false);
    return rendered.path;
  };

  const runSave = async (copy?: Preferences["copyAction"]) => {
    if (saving) return;
    setSaving(true);
    const wasDirty = dirty;
    let path: string | null = null;
    try {
      path = await save();
      if (!copy) {
        if (path) toast({ kind: "success", text: t("annotate_saved") });
        return;
      }
    } catch (error) {
      reportFrontendError("annotation_save", error);
      toast({ kind: "error", text: `${t("annotate_save_failed")} ${errorText(error)}` });
      return;
    } finally {
      setSaving(false);
    }
    updatePrefs({ copyAction: copy });
    try {
      if (copy === "copy-original-path") {
        await writeClipboardText({ text: target.path ?? "" });
        toast({ kind: "success", text: t("annotate_copied_original_path") });
      } else if (path && copy === "copy-image") {
        await copyImageToClipboard({ path });
        toast({ kind: "success", text: t(wasDirty ? "annotate_saved_copied_image" : "annotate_copied_image") });
      } else if (path) {
        await writeClipboardText({ text: path });
        toast({ kind: "success", text: t(wasDirty ? "annotate_saved_copied_path" : "annotate_copied_path") });
      }
    } catch (error) {
      reportFrontendError("annotation_export", error);
      toast({ kind: "error", text: t(copy === "copy-image" ? "annotate_copy_image_failed" : "annotate_copy_path_failed") });
    }
  };

  const close = () => {
    if (saving) {
      toast({ kind: "info", text: t("annotate_closing_while_saving") });
      return;
    }
    if (!dirty) {
      props.onClose();
      return;
    }
    Modal.confirm({
      title: t("annotate_discard_title"),
      content: t("annotate_discard_content"),
      okText: t("annotate_discard_ok"),
      cancelText: t("annotate_discard_cancel"),
      onOk: props.onClose,
    });
  };

  const clearAll = () =>
    Modal.confirm({
      title: t("annotate_clear_title"),
      content: t("annotate_clear_content"),
      onOk: () => {
        const c = canvas.current;
        if (!c) return;
        for (const o of annotations()) c.remove(o);
        nextLetter.current = 0;
        c.requestRenderAll();
        commit();
      },
    });

  const applyStyle = (patch: Partial<Preferences>) => {
    updatePrefs(patch);
    const c = canvas.current;
    if (!c) return;
    for (const o of c.getActiveObjects()) {
      if (dataOf(o).kind === "mosaic") continue; // a fixed stroke: only deleted and drawn again
      if (patch.color) {
        if (o instanceof IText || o instanceof FabricText) o.set("fill", patch.color);
        else o.set("stroke", patch.color);
      }
      if (patch.strokeWidth && !(o instanceof FabricText)) o.set("strokeWidth", patch.strokeWidth);
      if (patch.letterFontSize && dataOf(o).kind === "letter" && o instanceof FabricText) o.set("fontSize", patch.letterFontSize);
    }
    if (c.getActiveObjects().length) {
      c.requestRenderAll();
      commit();
    }
  };

  // Keys: Alt+letter tools, undo/redo, save, delete, Escape back to select.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const c = canvas.current;
      const editing = (c?.getActiveObject() as IText | undefined)?.isEditing === true;
      const ctrl = e.ctrlKey || e.metaKey;
      if (editing) {
        if (e.key === "Escape" || (ctrl && e.key === "Enter")) (c!.getActiveObject() as IText).exitEditing();
        return;
      }
      if (e.altKey && TOOL_KEYS[e.key.toLowerCase()] && USED_TOOLS.includes(TOOL_KEYS[e.key.toLowerCase()])) {
        e.preventDefault();
        updatePrefs({ tool: TOOL_KEYS[e.key.toLowerCase()] });
      } else if (ctrl && e.key.toLowerCase() === "z") {
        e.preventDefault();
        void restore(e.shiftKey ? history.current.redo() : history.current.undo());
      } else if (ctrl && e.key.toLowerCase() === "y") {
        e.preventDefault();
        void restore(history.current.redo());
      } else if (ctrl && e.key.toLowerCase() === "s") {
        e.preventDefault();
        void runSave();
      } else if ((e.key === "Delete" || e.key === "Backspace") && c && c.getActiveObjects().length) {
        for (const o of c.getActiveObjects()) if (!isSource(o)) c.remove(o);
        c.discardActiveObject();
        commit();
      } else if (e.key === "Escape") {
        updatePrefs({ tool: "select" });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  return (
    <div className="annotation-editor" data-annotation-phase={phase} data-annotation-dirty={dirty ? "true" : "false"} data-annotation-objects={sizes.objects} data-annotation-board={sizes.board}>
      <Space className="annotation-toolbar" wrap>
        <Segmented<Tool> size="small" value={prefs.tool} onChange={(tool) => updatePrefs({ tool })}
          options={USED_TOOLS.map((tool) => ({ value: tool, label: <span data-tool={tool}>{t(`annotator_${tool}`)}</span> }))} />
        {/* Before the tool's own controls, so that they stay in place whichever tool is chosen. */}
        <Button size="small" data-action="undo-annotation" onClick={() => void restore(history.current.undo())}>{t("annotator_undo")}</Button>
        <Button size="small" data-action="redo-annotation" onClick={() => void restore(history.current.redo())}>{t("annotator_redo")}</Button>
        {prefs.tool === "callout" && (
          <Segmented size="small" value={prefs.calloutShape} onChange={(calloutShape) => updatePrefs({ calloutShape: calloutShape as Preferences["calloutShape"] })}
            options={[{ value: "rectangle", label: t("annotator_callout_rectangle") }, { value: "ellipse", label: t("annotator_callout_ellipse") }]} />
        )}
        <Space size={2}>
          {COLOR_PRESETS.map((color) => (
            <button key={color} type="button" className={`annotation-color${prefs.color === color ? " chosen" : ""}`} style={{ background: color }}
              aria-label={color} onClick={() => applyStyle({ color })} />
          ))}
          <input type="color" value={prefs.color} aria-label={t("annotator_color_custom")} onChange={(e) => applyStyle({ color: e.target.value.toLowerCase() })} />
        </Space>
        <Tooltip title={t("annotator_width")}>
          <Slider className="annotation-width" min={2} max={24} value={prefs.strokeWidth} onChange={(strokeWidth) => applyStyle({ strokeWidth })} />
        </Tooltip>
        {prefs.tool === "mosaic" && (
          <>
            <Tooltip title={t("annotator_mosaic_brush_size")}>
              <Slider className="annotation-width" min={24} max={160} step={4} value={prefs.mosaicBrushSize} onChange={(mosaicBrushSize) => updatePrefs({ mosaicBrushSize })} />
            </Tooltip>
            <Tooltip title={t("annotator_mosaic_block_size")}>
              <Slider className="annotation-width" min={6} max={32} step={2} value={prefs.mosaicBlockSize} onChange={(mosaicBlockSize) => updatePrefs({ mosaicBlockSize })} />
            </Tooltip>
          </>
        )}
        {prefs.tool === "letter" && (
          <Slider className="annotation-width" min={12} max={100} value={prefs.letterFontSize} onChange={(letterFontSize) => applyStyle({ letterFontSize })} />
        )}
        <Button size="small" onClick={clearAll}>{t("annotate_clear")}</Button>
        <Button size="small" onClick={fit}>{t("annotate_fit")}</Button>
        <Button size="small" onClick={() => zoomTo(1)}>{t("annotate_actual")}</Button>
        <label className="annotation-switch">
          <Switch size="small" checked={prefs.autoCrop} onChange={(autoCrop) => updatePrefs({ autoCrop })} /> {t("annotate_auto_crop")}
        </label>
        <span className="annotation-sizes">{t("annotate_source_size")} {sizes.source} · {t("annotate_output_size")} {sizes.output}</span>
        <Button size="small" onClick={() => void runSave("copy-image")}>{t("annotate_copy_image")}</Button>
        <Button size="small" onClick={() => void runSave("copy-path")}>{t("annotate_copy_path")}</Button>
        <Button size="small" disabled={!target.path} onClick={() => void runSave("copy-original-path")}>{t("annotate_copy_original_path")}</Button>
        <Button size="small" type="primary" loading={saving} data-action="save-annotation" onClick={() => void runSave()}>{t("annotator_save")}</Button>
        <Button size="small" data-action="close-annotation" onClick={close}>{t("annotator_close_title")}</Button>
      </Space>
      <div className="annotation-stage" ref={host}>
        {phase === "loading" && <Spin description={t("annotate_preparing")} />}
        {phase === "failed" && <Alert type="error" showIcon title={failure} />}
        <div className="annotation-canvas" hidden={phase !== "ready"}>
          <canvas ref={element} />
        </div>
      </div>
    </div>
  );
}
