// Output shortcuts: one shortcut per copy mode for the active OCR profile; Alt+↑/↓ on a row
// swaps it with its neighbour.
import { Button } from "antd";
import type { KeyboardEvent } from "react";
import type { MessageKey } from "../../../i18n/catalogue";
import { InlineNotice } from "../../../feedback/InlineNotice";
import { swapScreenshotOutputShortcuts, updateScreenshotOutputShortcut } from "../api";
import { Section, SettingRow } from "../layout";
import { ShortcutRecorder } from "../ShortcutRecorder";
import { activeProfile, outputMap, profileModes, reservedForOutput } from "../shortcutRows";
import { failureText, featureLabel, noticeShortcut, rowFailure, type useShortcutNotice } from "../shortcutNotice";
import type { TabProps } from "./tabProps";

export default function OutputShortcutsTab(props: TabProps & { notice: ReturnType<typeof useShortcutNotice> | null }) {
  const p = props;
  const { t, settings } = p;
  const profile = activeProfile(settings);
  const modes = profileModes(profile);
  const map = outputMap(settings, profile);
  const mapKey = `${profile}_screenshot_output_shortcuts`;

  const swap = async (index: number, delta: -1 | 1) => {
    const target = index + delta;
    if (target < 0 || target >= modes.length) return;
    try {
      const next = await swapScreenshotOutputShortcuts({ engine: profile, sourceMode: modes[index], targetMode: modes[target] });
      if (next && typeof next === "object") void p.update(mapKey, { ...map, ...next });
    } catch (error) {
      console.error("Failed to swap output shortcuts:", error);
    }
  };

  return (
    <>
      {props.notice?.failed && (
        <InlineNotice type="warning" title={t("shortcut_notice_query_failed")}
          action={<Button type="link" size="small" onClick={() => void props.notice?.retry()}>{t("shortcut_notice_retry")}</Button>} />
      )}
      <Section title={t("settings_screenshot_output_shortcuts_title")}
        extra={<Button type="link" size="small" onClick={() => p.goTo?.("ocr")}>{t("settings_switch_ocr_engine")}</Button>}>
        <p className="settings-intro">{t("settings_output_shortcuts_desc")}</p>
        {modes.map((mode, index) => {
          const failure = rowFailure(props.notice?.notice ?? null, `output_${mode}`);
          return (
            <div key={mode} className="settings-output-row" data-output-mode={mode}
              onKeyDown={(e: KeyboardEvent) => {
                if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
                  e.preventDefault();
                  void swap(index, e.key === "ArrowUp" ? -1 : 1);
                }
              }}>
              <SettingRow title={t(`settings_copy_mode_${mode}` as MessageKey)} name={`output_${mode}`}
                action={
                  <ShortcutRecorder t={t} name={`output_${mode}`} look="inline" value={map[mode] ?? ""} allowed={p.open} refuseWinDigit
                    reserved={reservedForOutput(settings, profile, mode)} acceptBarePrintScreen
                    save={(shortcut) => updateScreenshotOutputShortcut({ engine: profile, mode, shortcut })}
                    onChange={(shortcut) => void p.update(mapKey, { ...outputMap(settings, profile), [mode]: shortcut })} />
                }>
                {failure && (
                  <div className="settings-inline-warning" data-shortcut-failure={`output_${mode}`}>
                    {t(failureText(failure.reason), t(featureLabel(`output_${mode}`)), noticeShortcut(failure.shortcut))}
                  </div>
                )}
              </SettingRow>
            </div>
          );
        })}
      </Section>
    </>
  );
}
