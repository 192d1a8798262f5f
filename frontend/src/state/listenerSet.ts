// The listener set of a module-level store: subscribe answers its own unsubscribe, notify calls
// every listener subscribed when it started (one that subscribes or leaves meanwhile does not
// change that round), and a listener that throws is logged without keeping the others from
// hearing. `first` and `last` run when the set gains its first listener and loses its last,
// for stores that follow a source only while someone listens.
export interface ListenerSet<A extends unknown[] = []> {
  subscribe(listener: (...args: A) => void): () => void;
  notify(...args: A): void;
  readonly size: number;
  clear(): void;
}

export function listenerSet<A extends unknown[] = []>(hooks: { first?: () => void; last?: () => void } = {}): ListenerSet<A> {
  const listeners = new Set<(...args: A) => void>();
  return {
    subscribe(listener) {
      // The same function twice is one subscription, as with a plain set.
      const fresh = !listeners.has(listener);
      listeners.add(listener);
      if (fresh && listeners.size === 1) hooks.first?.();
      return () => {
        if (!listeners.delete(listener)) return;
        if (listeners.size === 0) hooks.last?.();
      };
    },
    notify(...args) {
      for (const listener of [...listeners]) {
        try {
          listener(...args);
        } catch (error) {
          console.error("store listener failed", error);
        }
      }
    },
    get size() {
      return listeners.size;
    },
    clear() {
      listeners.clear();
    },
  };
}
