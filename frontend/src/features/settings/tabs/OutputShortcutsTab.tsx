// Output shortcuts: one shortcut per copy mode for the active OCR profile. Dragging a row's
// handle onto another row, or Alt+↑/↓ on the handle, swaps the two modes' shortcuts.
import { HolderOutlined } from "@ant-design/icons";
import { Button } from "antd";
import { useRef, useState, type KeyboardEvent } from "react";
import { toast } from "../../../feedback/toast";
import type { MessageKey } from "../../../i18n/catalogue";
import { InlineNotice } from "../../../feedback/InlineNotice";
import { swapScreenshotOutputShortcuts, updateScreenshotOutputShortcut } from "../api";
import { Section, SettingRow } from "../layout";
import { ShortcutRecorder } from "../ShortcutRecorder";
import { activeProfile, outputMap, profileModes, reservedForOutput } from "../shortcutRows";
import type { useShortcutNotice } from "../shortcutNotice";
import { RegistrationWarning } from "./ShortcutsTab";
import type { TabProps } from "./tabProps";
import { applySettingsLocally } from "../../../app-settings";

export default function OutputShortcutsTab(props: TabProps & { notice: ReturnType<typeof useShortcutNotice> | null }) {
  const p = props;
  const { t, settings } = p;
  const profile = activeProfile(settings);
  const modes = profileModes(profile);
  const map = outputMap(settings, profile);
  const mapKey = `${profile}_screenshot_output_shortcuts`;

  const [swapping, setSwapping] = useState(false);
  const dragged = useRef<number | null>(null);
  const [dropTarget, setDropTarget] = useState<number | null>(null);
  const label = (mode: string) => t(`settings_copy_mode_${mode}` as MessageKey);

  // One swap at a time; the answer is the profile's new map.
  const swap = async (index: number, target: number) => {
    if (swapping || target === index || target < 0 || target >= modes.length) return;
    setSwapping(true);
    try {
      const next = await swapScreenshotOutputShortcuts({ engine: profile, sourceMode: modes[index], targetMode: modes[target] });
      // The back end stored the swap; the answer only replaces the local copy.
      if (next && typeof next === "object") applySettingsLocally({ [mapKey]: { ...map, ...next } });
      toast({ kind: "success", text: t("settings_output_shortcuts_swapped", label(modes[index]), label(modes[target])) });
    } catch (error) {
      console.error("Failed to swap output shortcuts:", error);
      toast({ kind: "error", text: t("settings_output_shortcuts_swap_failed") });
    } finally {
      setSwapping(false);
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
          return (
            <div key={mode} className={`settings-output-row${dropTarget === index ? " drop-target" : ""}`} data-output-mode={mode}
              onDragOver={(e) => {
                if (dragged.current === null || dragged.current === index) return;
                e.preventDefault();
                setDropTarget(index);
              }}
              onDragLeave={() => setDropTarget((d) => (d === index ? null : d))}
              onDrop={(e) => {
                e.preventDefault();
                const source = dragged.current;
                dragged.current = null;
                setDropTarget(null);
                if (source !== null) void swap(source, index);
              }}>
              <span className="settings-output-handle" role="button" tabIndex={swapping ? -1 : 0} draggable={!swapping} aria-disabled={swapping}
                aria-label={`${label(mode)} · ${t("shortcut_swap_output_shortcuts")}`} data-output-handle={mode}
                onDragStart={(e) => {
                  dragged.current = index;
                  e.dataTransfer?.setData("text/plain", mode);
                }}
                onDragEnd={() => {
                  dragged.current = null;
                  setDropTarget(null);
                }}
                onKeyDown={(e: KeyboardEvent) => {
                  if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
                    e.preventDefault();
                    void swap(index, index + (e.key === "ArrowUp" ? -1 : 1));
                  }
                }}>
                <HolderOutlined />
              </span>
              <SettingRow title={label(mode)} name={`output_${mode}`}
                action={
                  <ShortcutRecorder t={t} name={`output_${mode}`} look="inline" value={map[mode] ?? ""} allowed={p.open} refuseWinDigit disabled={swapping}
                    reserved={reservedForOutput(settings, profile, mode)} acceptBarePrintScreen
                    save={(shortcut) => updateScreenshotOutputShortcut({ engine: profile, mode, shortcut })}
                    onChange={(shortcut) => void p.update(mapKey, { ...outputMap(settings, profile), [mode]: shortcut })} />
                }>
                <RegistrationWarning t={t} feature={`output_${mode}`} shortcut={map[mode] ?? ""} enabled={settings.screenshot_shortcut_enabled === true}
                  notice={props.notice} />
              </SettingRow>
            </div>
          );
        })}
      </Section>
    </>
  );
}
