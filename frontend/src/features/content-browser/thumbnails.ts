// Card thumbnails: PNG bytes from the back end as object URLs, four reads at a time, the last
// 200 kept (older URLs are revoked).
import { useEffect, useState } from "react";
import { readImageThumbnailBytes } from "../../desktop/api";

const LIMIT = 200;
const PARALLEL = 4;
const urls = new Map<string, string>();
const pending = new Map<string, Promise<string>>();
const queue: Array<() => void> = [];
let running = 0;

function schedule<T>(work: () => Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const start = () => {
      running += 1;
      work()
        .then(resolve, reject)
        .finally(() => {
          running -= 1;
          queue.shift()?.();
        });
    };
    if (running < PARALLEL) start();
    else queue.push(start);
  });
}

function remember(key: string, url: string): void {
  urls.set(key, url);
  for (const [oldKey, oldUrl] of urls) {
    if (urls.size <= LIMIT) break;
    urls.delete(oldKey);
    URL.revokeObjectURL(oldUrl);
  }
}

export function thumbnailUrl(path: string, assetFilePk: number | null): Promise<string> {
  const key = `${assetFilePk ?? ""}|${path}`;
  const known = urls.get(key);
  if (known) {
    urls.delete(key);
    urls.set(key, known);
    return Promise.resolve(known);
  }
  const waiting = pending.get(key);
  if (waiting) return waiting;
  const read = schedule(async () => {
    const bytes = await readImageThumbnailBytes({ path, assetFilePk });
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
    remember(key, url);
    return url;
  }).finally(() => pending.delete(key));
  pending.set(key, read);
  return read;
}

/** The thumbnail of an image file, or the failure; nothing while it loads or when `path` is null. */
export function useThumbnail(path: string | null, assetFilePk: number | null): { url: string | null; failed: boolean } {
  const [state, setState] = useState<{ key: string; url: string | null; failed: boolean }>({ key: "", url: null, failed: false });
  const key = path ? `${assetFilePk ?? ""}|${path}` : "";
  useEffect(() => {
    if (!path) return;
    let live = true;
    thumbnailUrl(path, assetFilePk).then(
      (url) => live && setState({ key, url, failed: false }),
      () => live && setState({ key, url: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [key, path, assetFilePk]);
  return state.key === key ? { url: state.url, failed: state.failed } : { url: null, failed: false };
}
