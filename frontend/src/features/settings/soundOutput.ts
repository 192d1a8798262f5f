// Whether this computer can play the feedback sounds. A machine without an audio output fails
// every playback the same way, so the failure is kept here once and shown in the sound section
// of the Notifications tab instead of a warning per collected item; a playback that works again
// clears it.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../../state/listenerSet";

let failure: string | null = null;
const listeners = listenerSet();

function set(next: string | null): void {
  if (next === failure) return;
  failure = next;
  listeners.notify();
}

/** A triggered sound could not be played. */
export function reportSoundFailure(error: unknown): void {
  const name = error instanceof Error ? error.name || error.message : String(error ?? "");
  set(name || "error");
}

/** A sound played: the output works. */
export function reportSoundPlayed(): void {
  set(null);
}

export function soundFailure(): string | null {
  return failure;
}

export function useSoundFailure(): string | null {
  return useSyncExternalStore(
    (listener) => {
      return listeners.subscribe(listener);
    },
    () => failure,
  );
}
