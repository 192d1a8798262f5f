// Turns drags and arrow keys on an element into region moves: the wanted tops are merged in a
// queue and sent one at a time, each awaited, so the back end never sees more than one move
// from this window in flight.
import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import type { ScrollRegion } from "./api";
import { dragTop, enqueueMove, keyTop } from "./regionMoveQueue";

interface Drag {
  pointerId: number;
  startScreenY: number;
  startTop: number;
  moved: boolean;
}

export interface RegionMoveOptions {
  region: ScrollRegion | null | undefined;
  scale: number;
  enabled: boolean;
  send: ((y: number) => Promise<unknown>) | undefined;
  onError: (error: unknown) => void;
  /** Called as a move is sent, so a view can drop an earlier failure. */
  onSend?: () => void;
}

export function useRegionMoveQueue(options: RegionMoveOptions) {
  const latest = useRef(options);
  latest.current = options;
  const queue = useRef<number[]>([]);
  const base = useRef<number | null>(null);
  const sending = useRef(false);
  const drag = useRef<Drag | null>(null);

  const idleBase = () => (sending.current || queue.current.length > 0 ? base.current : null) ?? latest.current.region?.y ?? 0;

  const run = async () => {
    if (sending.current) return;
    sending.current = true;
    try {
      while (queue.current.length > 0) {
        const send = latest.current.send;
        if (!send) throw new Error("no sender");
        const y = queue.current.shift() as number;
        base.current = y;
        latest.current.onSend?.();
        await send(y);
      }
    } catch (error) {
      queue.current = [];
      drag.current = null;
      latest.current.onError(error);
    } finally {
      sending.current = false;
      base.current = null;
    }
  };

  const want = (y: number) => {
    const from = idleBase();
    if (!sending.current && queue.current.length === 0) base.current = from;
    const next = enqueueMove(queue.current, from, Math.round(y));
    if (next.outcome === "full") {
      latest.current.onError(new Error("too many queued region moves"));
      return;
    }
    queue.current = next.queue;
    void run();
  };

  const usable = () => latest.current.enabled && !!latest.current.region && !!latest.current.send;

  const onPointerDown = (e: PointerEvent<HTMLElement>) => {
    if (e.button !== 0 || !usable() || drag.current) return;
    e.preventDefault();
    e.stopPropagation();
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch (error) {
      latest.current.onError(error);
      return;
    }
    e.currentTarget.focus();
    drag.current = { pointerId: e.pointerId, startScreenY: e.screenY, startTop: latest.current.region!.y, moved: false };
  };
  const onPointerMove = (e: PointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    if (!d.moved && e.screenY === d.startScreenY) return;
    d.moved = true;
    want(dragTop(d.startTop, d.startScreenY, e.screenY, latest.current.scale));
  };
  const end = (e: PointerEvent<HTMLElement>, apply: boolean) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    drag.current = null;
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    if (apply && (d.moved || e.screenY !== d.startScreenY)) want(dragTop(d.startTop, d.startScreenY, e.screenY, latest.current.scale));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    const region = latest.current.region;
    if (!usable() || !region) return;
    const y = keyTop(e.key, region.y, latest.current.scale);
    if (y === null) return;
    e.preventDefault();
    want(y);
  };
  return {
    onPointerDown,
    onPointerMove,
    onPointerUp: (e: PointerEvent<HTMLElement>) => end(e, true),
    onPointerCancel: (e: PointerEvent<HTMLElement>) => end(e, false),
    onLostPointerCapture: (e: PointerEvent<HTMLElement>) => end(e, false),
    onKeyDown,
  };
}
