// The main window's side of the recording HUD: every change of the recording session goes
// out as a HUD snapshot (epoch: this page's load time, so a reloaded page wins), and the
// HUD's buttons come back as actions applied to the session.
import { listen } from "../ipc";
import { updateRecordingHud } from "./api";
import { hudSnapshotOf, RecordingSessionStore, type HudSettings, type HudSnapshot } from "./recordingSession";

/** The recording session of this main-window page. */
export const recordingSession = new RecordingSessionStore();
const PAGE_EPOCH = Date.now();

export type HudAction = "finish" | "dismiss" | "clear" | "expand" | "collapse" | "settings";

/** Applies a HUD button to the session; actions of another session are ignored. */
export function applyRecordingAction(
  store: RecordingSessionStore,
  action: HudAction,
  sessionId: string,
  openRecordingSettings: () => void,
): void {
  const s = store.getSnapshot();
  if (sessionId !== s.sessionId) return;
  switch (action) {
    case "finish":
      if (s.phase === "recording" || s.phase === "error") store.stop();
      break;
    case "dismiss":
      store.dismiss();
      break;
    case "clear":
      store.clear();
      break;
    case "expand":
    case "collapse":
      store.setHudExpanded(action === "expand");
      break;
    case "settings":
      openRecordingSettings();
      break;
  }
}

export interface HudPublisher {
  /** Sends the current state again (after a settings change). */
  republish(): void;
  stop(): void;
}

export function installRecordingHud(
  settings: () => HudSettings,
  openRecordingSettings: () => void,
  store: RecordingSessionStore = recordingSession,
  send: (snapshot: HudSnapshot) => Promise<unknown> = (snapshot) => updateRecordingHud({ snapshot }),
  epoch: number = PAGE_EPOCH,
): HudPublisher {
  let revision = 0;
  let stopped = false;
  const publish = () => {
    if (stopped) return;
    send(hudSnapshotOf(store.getSnapshot(), epoch, ++revision, settings())).catch((error) =>
      console.warn("recording HUD update failed", error),
    );
  };
  const unsubscribe = store.subscribe(publish);
  let unlisten: (() => void) | null = null;
  void listen<{ action: HudAction; sessionId: string }>("screenshot-recording-action", (e) =>
    applyRecordingAction(store, e.payload.action, e.payload.sessionId, openRecordingSettings),
  ).then((stop) => {
    if (stopped) stop();
    else unlisten = stop;
  });
  publish();
  return {
    republish: publish,
    stop: () => {
      stopped = true;
      unsubscribe();
      unlisten?.();
    },
  };
}
