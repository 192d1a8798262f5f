// The rule of the load-more control: one load per page key (a list's query identity and cursor).
// A click while that key's load runs does nothing; the automatic trigger fires once per key, so
// a failed page waits for a click instead of retrying on every scroll.
export class LoadOnce {
  private running: string | null = null;
  private triggered = new Set<string>();

  /** The user pressed the button: true when a load should start. */
  click(key: string): boolean {
    if (this.running === key) return false;
    this.running = key;
    this.triggered.add(key);
    return true;
  }

  /** The control scrolled into view: true when a load should start. */
  auto(key: string, busy: boolean): boolean {
    if (busy || this.running === key || this.triggered.has(key)) return false;
    this.running = key;
    this.triggered.add(key);
    return true;
  }

  /** The list is no longer loading: a later click may load again. */
  settled(): void {
    this.running = null;
  }
}
