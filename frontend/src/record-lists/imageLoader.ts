// Image bytes for the previews and list rows: full images by asset (preferred) or path, and PNG
// thumbnails. Object URLs are cached a little and let go when evicted; at most four thumbnail
// reads run at once so a long list never floods the back end.
import { useEffect, useState } from "react";
import { errorText } from "../feedback/failureNotice";
import { readImageAssetBytes, readImageFileBytes, readImageThumbnailBytes } from "../desktop/api";

export interface ImageSource {
  path?: string | null;
  assetFilePk?: number | null;
}

const sourceKey = (s: ImageSource, thumb: boolean) => `${thumb ? "t" : "f"}:${s.assetFilePk ?? ""}:${s.path ?? ""}`;

class UrlCache {
  private entries = new Map<string, Promise<string>>();
  constructor(private readonly capacity: number) {}
  get(key: string, make: () => Promise<string>): Promise<string> {
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
      return hit;
    }
    const made = make();
    this.entries.set(key, made);
    made.catch(() => this.entries.delete(key));
    while (this.entries.size > this.capacity) {
      const oldest = this.entries.keys().next().value as string;
      const p = this.entries.get(oldest)!;
      this.entries.delete(oldest);
      // Revoke after a moment: an image element may still be decoding it.
      void p.then((url) => setTimeout(() => URL.revokeObjectURL(url), 5000), () => undefined);
    }
    return made;
  }
}

const full = new UrlCache(24);
const thumbs = new UrlCache(400);

const toUrl = (bytes: unknown) => {
  if (!(bytes instanceof Uint8Array)) throw new Error("image answer is not bytes");
  return URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "image/png" }));
};

export function loadImageUrl(source: ImageSource): Promise<string> {
  return full.get(sourceKey(source, false), async () => {
    if (typeof source.assetFilePk === "number") return toUrl(await readImageAssetBytes({ assetFilePk: source.assetFilePk }));
    if (source.path) return toUrl(await readImageFileBytes({ path: source.path }));
    throw new Error("no image");
  });
}

let running = 0;
const waiting: Array<() => void> = [];
async function limited<T>(job: () => Promise<T>): Promise<T> {
  if (running >= 4) await new Promise<void>((resolve) => waiting.push(resolve));
  running += 1;
  try {
    return await job();
  } finally {
    running -= 1;
    waiting.shift()?.();
  }
}

export function loadThumbnailUrl(source: ImageSource): Promise<string> {
  if (!source.path) return loadImageUrl(source);
  return thumbs.get(sourceKey(source, true), () =>
    limited(async () => toUrl(await readImageThumbnailBytes({ path: source.path ?? null, assetFilePk: source.assetFilePk ?? null }))),
  );
}

export type Loaded = { state: "idle" } | { state: "loading" } | { state: "ready"; url: string } | { state: "failed"; error: string };

/** Loads an image (or thumbnail) for a component; `retry` bumps to read again. */
export function useImageUrl(source: ImageSource | null, thumbnail = false, retry = 0): Loaded {
  const [loaded, setLoaded] = useState<Loaded>({ state: "idle" });
  const path = source?.path ?? null;
  const pk = source?.assetFilePk ?? null;
  useEffect(() => {
    if (!path && pk === null) {
      setLoaded({ state: "idle" });
      return;
    }
    let live = true;
    setLoaded({ state: "loading" });
    const src = { path, assetFilePk: pk };
    (thumbnail ? loadThumbnailUrl(src) : loadImageUrl(src)).then(
      (url) => live && setLoaded({ state: "ready", url }),
      (error) => live && setLoaded({ state: "failed", error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [path, pk, thumbnail, retry]);
  return loaded;
}
