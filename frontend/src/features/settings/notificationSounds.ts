// Feedback for saved content: a short sound played by the page and a system notification, and
// a separate sound for content received from another device. One controller and one receive
// player per page; a new sound always stops the previous one. De-duplication of event ids and
// a 2000 ms spacing make a burst of events produce one sound and one notification.
import { soundUrl } from "./soundFiles";

export const NOTIFICATION_SOUNDS = ["pluck", "tap", "tick", "soft", "chime", "bright"] as const;
export type SoundId = (typeof NOTIFICATION_SOUNDS)[number];
export const notificationSound = (value: unknown): SoundId => (NOTIFICATION_SOUNDS.includes(value as SoundId) ? (value as SoundId) : "pluck");
export const receiveSound = (value: unknown): SoundId => (NOTIFICATION_SOUNDS.includes(value as SoundId) ? (value as SoundId) : "soft");

export type NotificationEvent = "text_saved" | "image_saved" | "file_referenced" | "ocr_done" | "clipboard_collection_toggled";
export const EVENT_SETTING: Record<NotificationEvent, string> = {
  text_saved: "notify_text_paste",
  image_saved: "notify_screenshot",
  file_referenced: "notify_path_ref",
  ocr_done: "notify_ocr_done",
  clipboard_collection_toggled: "notify_clipboard_collection_toggle",
};
const KIND_EVENT: Record<string, NotificationEvent> = { ocr: "image_saved", paste: "text_saved", path_ref: "file_referenced" };

type Settings = Record<string, unknown>;
type Origin = "manual" | "clipboard_collection";

/** The page's audio and clock, replaceable in tests. */
export interface AudioHost {
  create(url: string): { preload: string; volume: number; currentTime: number; play(): Promise<void>; pause(): void };
  now(): number;
}

const browserHost: AudioHost = { create: (url) => new Audio(url), now: () => Date.now() };

const SPACING_MS = 2000;

export class SoundPlayer {
  private current: ReturnType<AudioHost["create"]> | null = null;
  private generation = 0;
  lastStarted = -Infinity;
  constructor(protected host: AudioHost = browserHost) {}

  /** True when playback started and nothing newer came meanwhile; false when superseded. */
  async play(url: string): Promise<boolean> {
    this.stop();
    const mine = ++this.generation;
    const audio = this.host.create(url);
    audio.preload = "auto";
    audio.volume = 0.65;
    this.current = audio;
    this.lastStarted = this.host.now();
    try {
      await audio.play();
    } catch (error) {
      if (mine !== this.generation) return false;
      this.stop();
      throw error;
    }
    return mine === this.generation;
  }

  stop(): void {
    this.generation += 1;
    if (this.current) {
      this.current.pause();
      this.current.currentTime = 0;
      this.current = null;
    }
  }

  /** No sound started in the last 2000 ms (a clock that went backwards counts as long ago). */
  protected spaced(): boolean {
    const now = this.host.now();
    return now < this.lastStarted || now - this.lastStarted >= SPACING_MS;
  }
}

const settled = <T>(p: Promise<T>) => p.then((value) => ({ status: "fulfilled" as const, value }), (reason) => ({ status: "rejected" as const, reason }));
type Settled = Awaited<ReturnType<typeof settled<boolean>>>;
const nothing = (): Settled => ({ status: "fulfilled", value: false });

function freshTime(value: unknown, now: number): boolean {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 && value >= now - 5000 && value <= now + 1000;
}

export class NotificationController extends SoundPlayer {
  private playing: { event: NotificationEvent; origin: Origin } | null = null;
  private lastCollectionNotice = -Infinity;
  private seen: string[] = [];

  private mayAlert(event: NotificationEvent, settings: Settings, origin: Origin): boolean {
    return settings[EVENT_SETTING[event]] === true && (origin !== "clipboard_collection" || settings.clipboard_collection_enabled === true);
  }

  async trigger(event: NotificationEvent, settings: Settings, notify: () => Promise<unknown>, origin: Origin = "manual"): Promise<{ sound: Settled; notification: Settled }> {
    if (!this.mayAlert(event, settings, origin)) return { sound: nothing(), notification: nothing() };
    let sound: Promise<Settled> = Promise.resolve(nothing());
    if (settings.notification_sound_enabled === true && this.spaced()) {
      const run = this.play(soundUrl(notificationSound(settings.notification_sound)));
      this.playing = { event, origin };
      sound = settled(run);
    }
    let notification: Promise<Settled> = Promise.resolve(nothing());
    if (settings.notification_system_enabled === true) {
      const now = this.host.now();
      const spaced = origin !== "clipboard_collection" || now < this.lastCollectionNotice || now - this.lastCollectionNotice >= SPACING_MS;
      if (spaced) {
        if (origin === "clipboard_collection") this.lastCollectionNotice = now;
        notification = settled(notify().then(() => true));
      }
    }
    const [s, n] = await Promise.all([sound, notification]);
    return { sound: s, notification: n };
  }

  /** A `clipboard-collection-saved` payload: checked, de-duplicated by id, then triggered. */
  receive(payload: unknown, settings: Settings, notify: () => Promise<unknown>) {
    const p = (payload ?? {}) as Record<string, unknown>;
    const id = p.eventId;
    const valid =
      typeof id === "string" && id.length > 0 && id.length <= 128 && freshTime(p.savedAt, this.host.now()) &&
      typeof p.kind === "string" && p.kind in KIND_EVENT && typeof p.count === "number" && Number.isSafeInteger(p.count) && p.count > 0;
    if (!valid || this.seen.includes(id as string)) return Promise.resolve({ sound: nothing(), notification: nothing() });
    this.seen.push(id as string);
    if (this.seen.length > 128) this.seen.shift();
    return this.trigger(KIND_EVENT[p.kind as string], settings, notify, "clipboard_collection");
  }

  preview(sound: SoundId): Promise<boolean> {
    this.playing = null;
    return this.play(soundUrl(sound));
  }

  override stop(): void {
    super.stop();
    this.playing = null;
  }

  /** Stops a triggered sound whose event may no longer alert; a preview plays on. */
  stopDisabledEvent(settings: Settings): void {
    if (this.playing && !this.mayAlert(this.playing.event, settings, this.playing.origin)) this.stop();
  }
}

export class ReceiveSoundPlayer extends SoundPlayer {
  private seen: number[] = [];

  async receive(payload: unknown, settings: Settings): Promise<boolean> {
    const at = (payload as { receivedAt?: unknown } | null)?.receivedAt;
    if (!payload || typeof payload !== "object" || !freshTime(at, this.host.now()) || this.seen.includes(at as number)) return false;
    this.seen.push(at as number);
    if (this.seen.length > 64) this.seen.shift();
    if (settings.lan_sync_receive_sound_enabled !== true || !this.spaced()) return false;
    return this.play(soundUrl(receiveSound(settings.lan_sync_receive_sound)));
  }

  preview(sound: SoundId): Promise<boolean> {
    return this.play(soundUrl(sound));
  }
}

let controller: NotificationController | null = null;
let receivePlayer: ReceiveSoundPlayer | null = null;
export const notificationController = () => (controller ??= new NotificationController());
export const receiveSoundPlayer = () => (receivePlayer ??= new ReceiveSoundPlayer());
