// The wanted region tops of a drag, merged so that a straight run of pointer moves becomes one
// value and only turns of direction add another; the back end replays them in order.

export const maxQueuedMoves = 64;

export type QueueOutcome = "same" | "replaced" | "appended" | "full";

/**
 * Queues `y` after the values already waiting; `base` is the top the first of them moves from.
 * Answers the new queue (the old one is left as it was) and what happened to `y`.
 */
export function enqueueMove(queue: readonly number[], base: number, y: number): { queue: number[]; outcome: QueueOutcome } {
  const newest = queue.length > 0 ? queue[queue.length - 1] : base;
  if (y === newest) return { queue: [...queue], outcome: "same" };
  if (queue.length > 0) {
    const previous = queue.length > 1 ? queue[queue.length - 2] : base;
    const onward = (newest >= previous && y >= newest) || (newest <= previous && y <= newest);
    if (onward) return { queue: [...queue.slice(0, -1), y], outcome: "replaced" };
  }
  if (queue.length >= maxQueuedMoves) return { queue: [...queue], outcome: "full" };
  return { queue: [...queue, y], outcome: "appended" };
}

/** The region top a pointer drag asks for: the top at the press moved by the pointer, in display pixels. */
export function dragTop(startTop: number, startScreenY: number, screenY: number, scale: number): number {
  return startTop + Math.round((screenY - startScreenY) * scale);
}

/** The top an arrow key asks for, or null for any other key. */
export function keyTop(key: string, top: number, scale: number): number | null {
  const step = Math.round(16 * scale);
  if (key === "ArrowUp") return top - step;
  if (key === "ArrowDown") return top + step;
  return null;
}
