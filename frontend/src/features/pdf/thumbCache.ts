// Page thumbnails of the current project kept as object URLs: at most 96 of them and 64 MiB,
// least recently used out first, the newest always kept; emptied when the project changes.
const MAX_ITEMS = 96;
const MAX_BYTES = 67_108_864;

interface Entry {
  url: string;
  bytes: number;
}

export class ThumbCache {
  private readonly entries = new Map<string, Entry>();
  private bytes = 0;
  constructor(private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url)) {}

  get(key: string): string | null {
    const entry = this.entries.get(key);
    if (!entry) return null;
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.url;
  }

  put(key: string, url: string, bytes: number): void {
    const old = this.entries.get(key);
    if (old) this.drop(key, old);
    this.entries.set(key, { url, bytes });
    this.bytes += bytes;
    for (const [k, e] of this.entries) {
      if (this.entries.size <= 1 || (this.entries.size <= MAX_ITEMS && this.bytes <= MAX_BYTES)) break;
      this.drop(k, e);
    }
  }

  clear(): void {
    for (const [k, e] of this.entries) this.drop(k, e);
  }

  get size(): number {
    return this.entries.size;
  }

  private drop(key: string, entry: Entry) {
    this.entries.delete(key);
    this.bytes -= entry.bytes;
    this.revoke(entry.url);
  }
}
