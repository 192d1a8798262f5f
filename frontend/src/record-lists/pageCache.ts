// A small cache of first pages: insertion-ordered, at most 8 entries and 2 MiB (twice the JSON
// length per entry), 30 s old at most. Everything goes when the content revision text changes;
// a write made with a revision read before its request is dropped when that revision is stale.

import { revisionText } from "./contentRevision";

export interface PageCacheLimits {
  maxEntries: number;
  maxBytes: number;
  maxAgeMs: number;
}

export const PAGE_CACHE_LIMITS: PageCacheLimits = { maxEntries: 8, maxBytes: 2_097_152, maxAgeMs: 30_000 };

interface Entry<T> {
  value: T;
  size: number;
  storedAt: number;
}

export class ContentPageCache<T = unknown> {
  private entries = new Map<string, Entry<T>>();
  private bytes = 0;
  private revision: string;

  constructor(
    private readonly currentRevision: () => string,
    private readonly now: () => number = () => Date.now(),
    private readonly limits: PageCacheLimits = PAGE_CACHE_LIMITS,
  ) {
    this.revision = currentRevision();
  }

  /** The revision text a caller reads before its request and hands to `set`. */
  revisionText(): string {
    return this.currentRevision();
  }

  get size(): number {
    this.sync();
    return this.entries.size;
  }

  get(key: string): T | undefined {
    this.sync();
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    if (this.now() - entry.storedAt > this.limits.maxAgeMs) {
      this.remove(key);
      return undefined;
    }
    // A hit becomes the newest entry.
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.value;
  }

  /** Stores a value read under `revision`; returns whether it was kept. */
  set(key: string, value: T, revision: string): boolean {
    this.sync();
    if (revision !== this.revision) return false;
    let text: string | undefined;
    try {
      text = JSON.stringify(value);
    } catch {
      return false;
    }
    if (text === undefined) return false;
    const size = text.length * 2;
    if (size > this.limits.maxBytes) return false;
    this.remove(key);
    this.entries.set(key, { value, size, storedAt: this.now() });
    this.bytes += size;
    for (const oldest of this.entries.keys()) {
      if (this.entries.size <= this.limits.maxEntries && this.bytes <= this.limits.maxBytes) break;
      this.remove(oldest);
    }
    return true;
  }

  clear(): void {
    this.entries.clear();
    this.bytes = 0;
  }

  private remove(key: string): void {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.bytes -= entry.size;
    this.entries.delete(key);
  }

  private sync(): void {
    const revision = this.currentRevision();
    if (revision !== this.revision) {
      this.revision = revision;
      this.clear();
    }
  }
}

/** The window's one cache of first pages, keyed by the lists; cleared with the content revision. */
export const sharedPageCache = new ContentPageCache<unknown>(revisionText);
