// Whether the files of file-reference rows still exist: checked four at a time (one pending
// check per path), again when the set changes, when the window gains focus or becomes visible,
// and every 5 s while it has the focus; never while the document is hidden.
import { useEffect, useRef, useState } from "react";
import { checkPathExists } from "../../records";

const PARALLEL = 4;
const INTERVAL_MS = 5000;
const BATCH_MS = 50;

export function usePathAvailability(paths: readonly string[]): ReadonlyMap<string, boolean> {
  const [known, setKnown] = useState<ReadonlyMap<string, boolean>>(new Map());
  const pending = useRef(new Map<string, Promise<void>>());
  const set = paths.join("\n");

  useEffect(() => {
    const list = set ? set.split("\n") : [];
    let live = true;
    // Check answers are applied together, one list render per batch rather than per path.
    const batch = new Map<string, boolean>();
    let flushTimer: number | null = null;
    const flush = () => {
      flushTimer = null;
      if (!live || batch.size === 0) return;
      const results = [...batch];
      batch.clear();
      setKnown((current) => {
        const changed = results.filter(([path, exists]) => current.get(path) !== exists);
        if (changed.length === 0) return current;
        const next = new Map(current);
        for (const [path, exists] of changed) next.set(path, exists);
        return next;
      });
    };
    const record = (path: string, exists: boolean, now = false) => {
      if (!live) return;
      batch.set(path, exists);
      if (now) flush();
      else if (flushTimer === null) flushTimer = window.setTimeout(flush, BATCH_MS);
    };
    const checkOne = (path: string) => {
      const running = pending.current.get(path);
      if (running) return running;
      const work = checkPathExists(path)
        .then(
          (answer) => {
            if (answer !== null) record(path, answer);
          },
          () => undefined,
        )
        .finally(() => pending.current.delete(path));
      pending.current.set(path, work);
      return work;
    };
    const checkAll = async () => {
      if (document.visibilityState === "hidden") return;
      let next = 0;
      const worker = async () => {
        while (live && next < list.length) await checkOne(list[next++]);
      };
      await Promise.all(Array.from({ length: Math.min(PARALLEL, list.length) }, worker));
    };
    void checkAll();
    const onFocus = () => void checkAll();
    const onVisible = () => document.visibilityState === "visible" && void checkAll();
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent<{ path?: unknown; exists?: unknown }>).detail;
      if (typeof detail?.path === "string" && typeof detail.exists === "boolean") record(detail.path, detail.exists, true);
    };
    const timer = window.setInterval(() => {
      if (document.hasFocus()) void checkAll();
    }, INTERVAL_MS);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("tessmark:path-availability-changed", onChanged);
    return () => {
      live = false;
      if (flushTimer !== null) window.clearTimeout(flushTimer);
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("tessmark:path-availability-changed", onChanged);
    };
  }, [set]);

  return known;
}
