// Connects the sound players to the back end's events: collected content and content received
// from another device. A sound that cannot be played is told once, in the Notifications tab's
// sound section (soundOutput.ts); a failed system notification at most once per 30 s.
import { useEffect } from "react";
import { listen } from "../../ipc";
import type { Translator } from "../../i18n/catalogue";
import { sendSystemNotification, toast } from "../../feedback/toast";
import { notificationController, receiveSoundPlayer } from "./notificationSounds";
import { reportSoundFailure, reportSoundPlayed } from "./soundOutput";
import { currentSettings, useSettings } from "../../app-settings";

const WINDOW_MS = 30000;
const lastWarned: Record<string, number> = {};
function warnOnce(key: string, text: string): void {
  const now = Date.now();
  if (now - (lastWarned[key] ?? -Infinity) < WINDOW_MS) return;
  lastWarned[key] = now;
  toast({ kind: "warning", key, text });
}

export function useFeedbackSounds(t: Translator, loaded: boolean): void {
  const { settings } = useSettings();
  useEffect(() => {
    if (!loaded) return;
    const undo = [
      listen("clipboard-collection-saved", (event) => {
        void notificationController()
          .receive(event.payload, currentSettings(), () => sendSystemNotification("Tessmark", t("clipboard_collection_notify_saved")))
          .then(({ sound, notification }) => {
            if (sound.status === "rejected") reportSoundFailure(sound.reason);
            else if (sound.value) reportSoundPlayed();
            if (notification.status === "rejected") warnOnce("notification-system", t("notification_feedback_system_failed"));
          });
      }),
      listen("lan-sync-received", (event) => {
        receiveSoundPlayer()
          .receive(event.payload, currentSettings())
          .then((played) => played && reportSoundPlayed(), reportSoundFailure);
      }),
    ];
    return () => undo.forEach((u) => void u.then((f) => f()));
  }, [loaded, t]);
  // Settings loading and switched-off sounds stop what plays.
  useEffect(() => {
    if (!loaded) {
      notificationController().stop();
      receiveSoundPlayer().stop();
      return;
    }
    if (settings.notification_sound_enabled !== true) notificationController().stop();
    else notificationController().stopDisabledEvent(settings);
    if (settings.lan_sync_receive_sound_enabled !== true) receiveSoundPlayer().stop();
  }, [loaded, settings]);
}
