// Whether the assistant is answering anywhere in this page: a turn counts from its send (or its
// first streamed event) until its completion event. Other views (the AI access panel) show it.
import { useSyncExternalStore } from "react";
import { onStream } from "./api";
import { listenerSet } from "../state/listenerSet";

const running = new Set<string>();
// The completion event can arrive before the send's answer names the turn.
const completed: string[] = [];
const listeners = listenerSet();
let snapshot = false;
let installed = false;

function publish(): void {
  const next = running.size > 0;
  if (next === snapshot) return;
  snapshot = next;
  listeners.notify();
}

/** A turn the view has just sent; its completion event ends it. */
export function noteTurnRunning(turnId: string): void {
  if (completed.includes(turnId)) return;
  running.add(turnId);
  publish();
}

function install(): void {
  if (installed) return;
  installed = true;
  void onStream((event) => {
    if (event.kind === "turn_completed") {
      running.delete(event.turnId);
      completed.push(event.turnId);
      if (completed.length > 100) completed.shift();
    } else if (!completed.includes(event.turnId)) running.add(event.turnId);
    publish();
  }).catch(() => {
    installed = false;
  });
}

function subscribe(listener: () => void): () => void {
  install();
  return listeners.subscribe(listener);
}

export function useAssistantAnswering(): boolean {
  return useSyncExternalStore(subscribe, () => snapshot, () => snapshot);
}
