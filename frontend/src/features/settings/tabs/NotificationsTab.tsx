// Notifications: how alerts are given (system notification, sound) and which events alert.
import { Button, Checkbox } from "antd";
import { useEffect, useState } from "react";
import type { MessageKey } from "../../../i18n/catalogue";
import { notificationController, notificationSound, receiveSound } from "../notificationSounds";
import { SoundSelect } from "../SoundSelect";
import { SettingSwitch } from "../controls";
import { Section, SettingRow } from "../layout";
import type { TabProps } from "./tabProps";
import { InlineNotice } from "../../../feedback/InlineNotice";
import { reportSoundFailure, reportSoundPlayed, useSoundFailure } from "../soundOutput";

const EVENTS: Array<[string, MessageKey, MessageKey]> = [
  ["notify_text_paste", "settings_notify_text_paste", "settings_notify_text_paste_desc"],
  ["notify_screenshot", "settings_notify_screenshot", "settings_notify_screenshot_desc"],
  ["notify_path_ref", "settings_notify_path_ref", "settings_notify_path_ref_desc"],
  ["notify_ocr_done", "settings_notify_ocr", "settings_notify_ocr_desc"],
  ["notify_clipboard_collection_toggle", "settings_notify_collection_toggle", "settings_notify_collection_toggle_desc"],
];

export default function NotificationsTab(p: TabProps & { relocating?: boolean }) {
  const { t, settings } = p;
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [previewFailed, setPreviewFailed] = useState(false);
  const disabled = saving || !p.open || p.relocating === true;
  const sound = notificationSound(settings.notification_sound);
  const soundUnavailable = useSoundFailure();
  useEffect(() => {
    if (!p.open) notificationController().stop();
  }, [p.open]);

  const change = async (key: string, value: unknown) => {
    if (saving) return;
    setSaving(true);
    setFailed(false);
    try {
      setFailed(!(await p.update(key, value)));
    } finally {
      setSaving(false);
    }
  };
  const preview = async () => {
    if (previewing) return;
    setPreviewing(true);
    setPreviewFailed(false);
    try {
      if (await notificationController().preview(sound)) reportSoundPlayed();
    } catch (error) {
      setPreviewFailed(true);
      reportSoundFailure(error);
    } finally {
      setPreviewing(false);
    }
  };
  const soundLabel = t(`notification_sound_${sound}` as MessageKey);
  return (
    <>
      <Section title={t("notification_feedback_title")} extra={<span className="settings-help-inline" title={t("notification_feedback_help")} />}>
        <p className="settings-note">{t("notification_feedback_hint")}</p>
        <div className="settings-alert-methods">
          <Checkbox checked={settings.notification_system_enabled === true} disabled={disabled} data-setting-control="notification_system_enabled"
            onChange={(e) => void change("notification_system_enabled", e.target.checked)}>
            {t("notification_feedback_system")}
          </Checkbox>
          <Checkbox checked={settings.notification_sound_enabled === true} disabled={disabled} data-setting-control="notification_sound_enabled"
            onChange={(e) => void change("notification_sound_enabled", e.target.checked)}>
            {t("notification_feedback_sound")}
          </Checkbox>
          <span className="settings-sound-choice">
            <span>{t("notification_sound_choice")}</span>
            <SoundSelect t={t} value={sound} otherSound={receiveSound(settings.lan_sync_receive_sound)} otherTag="notification_sound_used_by_receive"
              disabled={disabled} label={t("notification_sound_choice")} onChange={(v) => void change("notification_sound", v)} />
            <Button size="small" loading={previewing} disabled={!p.open} aria-label={t("notification_sound_preview_label", soundLabel)} onClick={() => void preview()}>
              {t("notification_sound_preview")}
            </Button>
          </span>
        </div>
        {failed && <div className="settings-inline-error" role="alert">{t("settings_save_failed")}</div>}
        {soundUnavailable !== null ? (
          <InlineNotice type="warning" appearance="inline" className="settings-sound-unavailable" description={t("notification_sound_unavailable")} />
        ) : (
          previewFailed && <div className="settings-inline-error" role="alert">{t("notification_sound_preview_failed")}</div>
        )}
        {settings.notification_system_enabled !== true && settings.notification_sound_enabled !== true && (
          <p className="settings-note">{t("notification_feedback_off")}</p>
        )}
      </Section>
      <Section title={t("notification_feedback_events_title")}>
        {EVENTS.map(([key, title, description]) => (
          <SettingRow key={key} title={t(title)} description={t(description)} name={key}
            action={<SettingSwitch p={p} name={key} disabled={p.relocating} label={t(title)} />} />
        ))}
      </Section>
    </>
  );
}
