// Screenshots: behaviour around a capture, image saving, recognition, the clipboard output,
// and content recording (its shortcut and panel).
import type { MessageKey } from "../../../i18n/catalogue";
import { SettingSegmented, SettingSelect, SettingSwitch } from "../controls";
import { Section, SettingGroup, SettingRow } from "../layout";
import { actionRow, OUTPUT_MODES } from "../shortcutRows";
import type { useShortcutNotice } from "../shortcutNotice";
import { ActionShortcutRow } from "./ShortcutsTab";
import type { TabProps } from "./tabProps";
import { RecordingPanel } from "../../recording";

export default function ScreenshotTab(props: TabProps & { notice: ReturnType<typeof useShortcutNotice> | null; relocating?: boolean; focusRecording?: number }) {
  const p = props;
  const { t, settings } = p;
  const copyModes = OUTPUT_MODES.filter((m) => !(settings.ocr_engine === "local" && m === "ocr_markdown"));
  const needsOcr = String(settings.screenshot_copy_mode).startsWith("ocr_");
  const row = (name: string, title: MessageKey, description?: MessageKey, help?: MessageKey) => (
    <SettingRow title={t(title)} description={description && t(description)} help={help && t(help)} name={name}
      action={<SettingSwitch p={p} name={name} label={t(title)} />} />
  );
  return (
    <Section title={t("settings_tab_screenshot")}>
      <SettingGroup label={t("settings_group_behavior")}>
        {row("freeze_on_screenshot", "settings_freeze_on_screenshot", "settings_freeze_on_screenshot_desc_windows", "settings_freeze_on_screenshot_help_windows")}
        {row("hide_on_screenshot", "settings_hide_on_screenshot", "settings_hide_on_screenshot_desc")}
        {row("silent_screenshot", "settings_silent_screenshot", "settings_silent_screenshot_desc")}
        <SettingRow title={t("settings_scroll_capture_speed")} description={t("settings_scroll_capture_speed_desc")} name="scroll_capture_auto_scroll_speed"
          action={<SettingSegmented p={p} name="scroll_capture_auto_scroll_speed" label={t("settings_scroll_capture_speed")}
            options={(["slow", "normal", "fast"] as const).map((v) => ({ value: v, label: t(`settings_scroll_capture_speed_${v}`) }))} />} />
        <p className="settings-note">{t("settings_scroll_capture_move_hint")}</p>
      </SettingGroup>
      <SettingGroup label={t("settings_group_image_saving")}>
        {row("screenshot_dedup_enabled", "settings_screenshot_dedup", "settings_screenshot_dedup_desc")}
        <SettingRow title={t("settings_image_dedup_mode")} description={t("settings_image_dedup_mode_desc")} help={t("settings_image_dedup_mode_help")} name="image_dedup_mode"
          action={<SettingSelect p={p} name="image_dedup_mode" label={t("settings_image_dedup_mode")}
            options={[{ value: "sha256", label: t("settings_image_dedup_sha256") }, { value: "pixels", label: t("settings_image_dedup_pixels") }]} />} />
      </SettingGroup>
      <SettingGroup label={t("settings_group_ocr")}>
        {row("auto_send_clipboard_image", "settings_auto_send", "settings_auto_send_desc")}
      </SettingGroup>
      <SettingGroup label={t("settings_group_clipboard")}>
        <SettingRow title={t("settings_screenshot_copy_mode")} description={needsOcr ? t("settings_screenshot_copy_mode_desc") : undefined} name="screenshot_copy_mode"
          action={<SettingSelect p={p} name="screenshot_copy_mode" width={176} label={t("settings_screenshot_copy_mode")}
            options={copyModes.map((m) => ({ value: m, label: t(`settings_copy_mode_${m}` as MessageKey) }))} />} />
      </SettingGroup>
      <SettingGroup label={t("settings_screenshot_merge_shortcut")} showLabel={false}>
        <ActionShortcutRow p={p} row={actionRow("screenshot_merge")} notice={props.notice} disabled={props.relocating} />
        <RecordingPanel t={t} settings={settings} update={p.update} focusRequest={props.focusRecording} />
      </SettingGroup>
    </Section>
  );
}
