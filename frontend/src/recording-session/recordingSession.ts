// The model of a content recording in the main window: the session, its items and their
// states, the phase, and the rules for finishing and copying. Every change publishes a new
// immutable snapshot; the main window forwards it to the recording HUD.
import { listenerSet } from "../state/listenerSet";

export interface RecordingSources {
  screenshot: boolean;
  paste: boolean;
  path_reference: boolean;
  clipboard: boolean;
}

export type RecordingPhase = "idle" | "recording" | "finishing" | "copying" | "ready" | "error";
export type RecordingItemKind = "region" | "scroll" | "paste" | "path_reference" | "clipboard";
export type RecordingItemStatus = "capturing" | "processing" | "ready" | "empty" | "cancelled";
export type RecordingFormat = "path" | "text";

export interface RecordingItem {
  id: string;
  kind: RecordingItemKind;
  status: RecordingItemStatus;
  preview: string;
  text: string | null;
  format: RecordingFormat;
}

export interface RecordingSnapshot {
  revision: number;
  sessionId: string | null;
  sources: RecordingSources;
  phase: RecordingPhase;
  mode: string | null;
  items: RecordingItem[];
  capturePending: boolean;
  hudVisible: boolean;
  hudExpanded: boolean;
  readyCount: number;
  pendingCount: number;
}

export const DEFAULT_SOURCES: RecordingSources = { screenshot: true, paste: false, path_reference: false, clipboard: false };
const TEXT_MODES = new Set(["image_path", "ocr_plaintext", "ocr_markdown"]);
const PREVIEW_LENGTH = 180;

/** Stored sources as a session may use them; clipboard only while clipboard collection runs. */
export function normalizeSources(value: unknown, clipboardCollectionEnabled: boolean): RecordingSources {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    screenshot: v.screenshot !== false,
    paste: v.paste === true,
    path_reference: v.path_reference === true,
    clipboard: v.clipboard === true && clipboardCollectionEnabled,
  };
}

export function isTextMode(mode: string | null | undefined): boolean {
  return !!mode && TEXT_MODES.has(mode);
}

export interface FlushTarget {
  captureId: string | null;
  canWrite: boolean;
}

export class RecordingSessionStore {
  private snapshot: RecordingSnapshot = {
    revision: 0,
    sessionId: null,
    sources: { ...DEFAULT_SOURCES },
    phase: "idle",
    mode: null,
    items: [],
    capturePending: false,
    hudVisible: false,
    hudExpanded: false,
    readyCount: 0,
    pendingCount: 0,
  };
  private readonly items = new Map<string, RecordingItem>();
  private readonly capturing = new Set<string>();
  private readonly reading = new Set<string>();
  private readonly listeners = listenerSet();
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly newId: () => string = () => crypto.randomUUID()) {}

  subscribe(listener: () => void): () => void {
    return this.listeners.subscribe(listener);
  }

  getSnapshot(): RecordingSnapshot {
    return this.snapshot;
  }

  start(copyMode: string, sources: RecordingSources = DEFAULT_SOURCES): boolean {
    if (sources.screenshot && !isTextMode(copyMode)) return false;
    if (!sources.screenshot && !sources.paste && !sources.path_reference && !sources.clipboard) return false;
    if (["recording", "finishing", "copying", "error"].includes(this.snapshot.phase)) return false;
    this.items.clear();
    this.snapshot = { ...this.snapshot, sessionId: this.newId(), sources: { ...sources }, hudExpanded: false };
    this.publish("recording", sources.screenshot ? copyMode : null);
    return true;
  }

  stop(): void {
    if (this.snapshot.phase === "recording" || this.snapshot.phase === "error") this.publish("finishing");
  }

  clear(): boolean {
    if (this.snapshot.phase !== "ready" && this.snapshot.phase !== "error") return false;
    this.items.clear();
    this.snapshot = { ...this.snapshot, sessionId: null };
    this.publish("idle", null);
    return true;
  }

  dismiss(): void {
    if (this.snapshot.phase !== "ready") return;
    this.snapshot = { ...this.snapshot, revision: this.snapshot.revision + 1, hudVisible: false };
    this.notify();
  }

  showHud(): void {
    if (this.snapshot.phase === "idle" || this.snapshot.hudVisible) return;
    this.snapshot = { ...this.snapshot, hudVisible: true };
    this.publish();
  }

  setHudExpanded(expanded: boolean): void {
    if (this.snapshot.phase === "idle" || this.snapshot.hudExpanded === expanded) return;
    this.snapshot = { ...this.snapshot, hudExpanded: expanded };
    this.publish();
  }

  /** A capture begins; answers the output mode it should produce for the session, or null. */
  begin(captureId: string, kind: "region" | "scroll"): string | null {
    this.capturing.add(captureId);
    const s = this.snapshot;
    if (s.phase === "recording" && s.sources.screenshot && !this.items.has(captureId)) {
      this.items.set(captureId, {
        id: captureId,
        kind,
        status: "capturing",
        preview: "",
        text: null,
        format: s.mode === "image_path" ? "path" : "text",
      });
    }
    this.publish();
    return this.outputMode(captureId);
  }

  outputMode(id: string): string | null {
    return this.items.has(id) ? this.snapshot.mode : null;
  }

  beginInput(id: string, kind: RecordingItemKind, sessionId: string | null = this.snapshot.sessionId): boolean {
    if (kind !== "clipboard") this.reading.add(id);
    const s = this.snapshot;
    const sourceOn = kind === "region" || kind === "scroll" ? s.sources.screenshot : s.sources[kind];
    const accepted = s.phase === "recording" && sourceOn && sessionId === s.sessionId && !this.items.has(id);
    if (accepted) this.items.set(id, { id, kind, status: "processing", preview: "", text: null, format: "text" });
    this.publish();
    return accepted;
  }

  finishInput(id: string): void {
    this.reading.delete(id);
    this.publish();
  }

  rebindCapture(oldId: string, newId: string): void {
    if (oldId === newId) return;
    if (this.capturing.delete(oldId)) this.capturing.add(newId);
    const entries = [...this.items.entries()].map(([id, item]): [string, RecordingItem] =>
      id === oldId ? [newId, { ...item, id: newId }] : [id, item],
    );
    this.items.clear();
    for (const [id, item] of entries) this.items.set(id, item);
    this.publish();
  }

  finishCapture(id: string): void {
    this.capturing.delete(id);
    const item = this.items.get(id);
    if (item && item.status === "capturing") this.items.set(id, { ...item, status: "processing" });
    this.publish();
  }

  complete(id: string, text: string, format?: RecordingFormat): boolean {
    const item = this.items.get(id);
    if (!item || (item.status !== "capturing" && item.status !== "processing")) return false;
    const kept = text.trim() ? text : null;
    this.items.set(id, {
      ...item,
      text: kept,
      preview: kept ? Array.from(kept).slice(0, PREVIEW_LENGTH).join("") : "",
      format: format ?? item.format,
      status: kept === null ? "empty" : "ready",
    });
    this.publish();
    return true;
  }

  cancelPending(id: string): void {
    const item = this.items.get(id);
    if (item && (item.status === "capturing" || item.status === "processing")) {
      this.items.set(id, { ...item, status: "cancelled", text: null });
    }
    this.publish();
  }

  cancel(id: string): void {
    this.cancelPending(id);
    this.finishCapture(id);
  }

  /** Copies the session's texts once nothing is pending; null when it cannot finish yet. */
  flush(target: () => FlushTarget, write: (text: string, captureId: string | null) => Promise<boolean>): Promise<number | null> {
    const run = this.chain.then(() => this.flushNow(target, write));
    this.chain = run.catch(() => undefined);
    return run;
  }

  private async flushNow(
    target: () => FlushTarget,
    write: (text: string, captureId: string | null) => Promise<boolean>,
  ): Promise<number | null> {
    if (this.snapshot.phase !== "finishing" || this.snapshot.pendingCount > 0) return null;
    const t = target();
    if (!t.canWrite || this.capturing.size > 0 || this.reading.size > 0) return null;
    const texts = [...this.items.values()].filter((i) => i.text !== null);
    if (texts.length === 0) {
      this.items.clear();
      this.snapshot = { ...this.snapshot, sessionId: null };
      this.publish("idle", null);
      return 0;
    }
    const joined = texts.map((i) => i.text).join(texts.every((i) => i.format === "path") ? "\n" : "\n\n");
    this.publish("copying");
    try {
      if (!(await write(joined, t.captureId))) throw new Error("Screenshot recording clipboard write was superseded");
    } catch (error) {
      this.publish("error");
      throw error;
    }
    this.publish("ready");
    return texts.length;
  }

  private publish(phase: RecordingPhase = this.snapshot.phase, mode: string | null = this.snapshot.mode): void {
    const items = [...this.items.values()].filter((i) => i.status !== "cancelled" && i.status !== "empty").map((i) => ({ ...i }));
    const prev = this.snapshot;
    this.snapshot = {
      ...prev,
      revision: prev.revision + 1,
      phase,
      mode,
      items,
      hudVisible: phase !== "idle" && (phase !== "ready" || prev.hudVisible),
      capturePending: this.capturing.size > 0,
      readyCount: items.filter((i) => i.status === "ready").length,
      pendingCount: items.filter((i) => i.status === "capturing" || i.status === "processing").length,
    };
    this.notify();
  }

  private notify(): void {
    this.listeners.notify();
  }
}

/** What the main window sends with update_screenshot_recording_hud. */
export interface HudSnapshot {
  epoch: number;
  revision: number;
  sessionId: string | null;
  sources: RecordingSources;
  items: RecordingItem[];
  phase: RecordingPhase;
  mode: string | null;
  count: number;
  readyCount: number;
  pendingCount: number;
  capturePending: boolean;
  hudVisible: boolean;
  hudExpanded: boolean;
  hideOnCapture: boolean;
  showTooltips: boolean;
  language: string;
  shortcut: string;
  theme: "light" | "dark";
}

export interface HudSettings {
  hudEnabled: boolean;
  hideOnCapture: boolean;
  showTooltips: boolean;
  language: string;
  shortcut: string;
  theme: "light" | "dark";
}

export function hudSnapshotOf(s: RecordingSnapshot, epoch: number, revision: number, settings: HudSettings): HudSnapshot {
  return {
    epoch,
    revision,
    sessionId: s.sessionId,
    sources: s.sources,
    items: s.items,
    phase: s.phase,
    mode: s.mode,
    count: s.items.length,
    readyCount: s.readyCount,
    pendingCount: s.pendingCount,
    capturePending: s.capturePending,
    hudVisible: s.hudVisible && settings.hudEnabled,
    hudExpanded: s.hudExpanded,
    hideOnCapture: settings.hideOnCapture,
    showTooltips: settings.showTooltips,
    language: settings.language,
    shortcut: settings.shortcut,
    theme: settings.theme,
  };
}

/** The newer of two HUD snapshots by (epoch, revision); the current one wins a tie. */
export function newerHudSnapshot(current: HudSnapshot | null, next: HudSnapshot | null): HudSnapshot | null {
  if (!next) return current;
  if (!current) return next;
  if (current.epoch > next.epoch || (current.epoch === next.epoch && current.revision > next.revision)) return current;
  return next;
}

/** The HUD shows a snapshot that is not idle, wanted, and not hidden for a capture under way. */
export function isShowable(s: HudSnapshot | null): s is HudSnapshot {
  return !!s && s.phase !== "idle" && s.hudVisible && !(s.hideOnCapture && s.capturePending);
}
