// General: appearance, start-up, workspace navigation, guidance.
import { Button, Radio, Segmented, Switch } from "antd";
import { useCallback, useEffect, useState } from "react";
import { ACCENTS, ACCENT_COLOURS, SURFACE_STYLES } from "../../../appearance/tokens";
import { useResolvedTheme } from "../../../appearance/useResolvedTheme";
import { languageOptions, type MessageKey } from "../../../i18n/catalogue";
import { InlineNotice } from "../../../feedback/InlineNotice";
import {
  DEFAULT_ORDER, loadContentPreferences, ONBOARDING_CHANGED, ONBOARDING_TIPS, openAiGuide, openOnboarding, readOnboarding, saveContentPreferences, saveOnboardingChange,
  useContentPreferences, type BrowseMode, type OnboardingSnapshot,
} from "../../../workspace-preferences";
import { SettingSegmented, SettingSelect, SettingSwitch, useWrite } from "../controls";
import { Section, SettingGroup, SettingRow, SubOptions } from "../layout";
import { useAssistantReady } from "../../../assistant-state";
import type { TabProps } from "./tabProps";


/** The guide and the usage tips; their preferences are the guide's own, not settings. */
function GuidanceSection({ t, active }: { t: TabProps["t"]; active: boolean }) {
  const [snapshot, setSnapshot] = useState<OnboardingSnapshot | null>(null);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [resetDone, setResetDone] = useState(false);
  const assistantReady = useAssistantReady(active);

  const read = useCallback(async () => {
    try {
      setSnapshot(await readOnboarding());
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    if (active) void read();
  }, [active, read]);
  useEffect(() => {
    const changed = (event: Event) => {
      const next = (event as CustomEvent<{ snapshot?: OnboardingSnapshot }>).detail?.snapshot;
      if (next) setSnapshot(next);
    };
    window.addEventListener(ONBOARDING_CHANGED, changed);
    return () => window.removeEventListener(ONBOARDING_CHANGED, changed);
  }, []);

  const save = async (change: Parameters<typeof saveOnboardingChange>[1]) => {
    if (!snapshot || saving) return false;
    setSaving(true);
    try {
      setSnapshot(await saveOnboardingChange(snapshot, change));
      setFailed(false);
      return true;
    } catch {
      setFailed(true);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const prefs = snapshot?.preferences;
  const shown = prefs ? ONBOARDING_TIPS.filter((tip) => prefs.dismissedTips.includes(tip)).length : 0;
  return (
    <Section title={t("onboarding_settings_title")} className="settings-guidance">
      <SettingRow title={t("onboarding_guide_label")} name="onboarding_guide"
        action={<Button data-onboarding-open onClick={openOnboarding}>{t("onboarding_open")}</Button>} />
      <SettingRow title={t("onboarding_tips_label")} help={t("onboarding_tips_help")} description={t("onboarding_tips_description")} name="onboarding_tips"
        action={<Switch checked={prefs?.tipsEnabled ?? false} disabled={!prefs} loading={saving} aria-label={t("onboarding_tips_label")}
          data-setting-control="onboarding_tips" onChange={(on) => void save({ tipsEnabled: on })} />} />
      {prefs && prefs.dismissedTips.length > 0 && (
        <SettingRow title={t("onboarding_tips_history_count", shown, ONBOARDING_TIPS.length)} name="onboarding_tips_history"
          action={<Button disabled={saving} data-onboarding-reset
            onClick={() => void save({ dismissedTips: [], copyCount: 0 }).then((ok) => setResetDone(ok))}>{t("onboarding_reset_tips")}</Button>} />
      )}
      {resetDone && <p className="settings-note" role="status">{t("onboarding_tips_reset_done")}</p>}
      {assistantReady && (
        <SettingRow title={t("onboarding_ai_label")} help={t("onboarding_ai_help")} name="onboarding_ai"
          action={<Button data-onboarding-ask-ai onClick={openAiGuide}>{t("onboarding_ask_ai")}</Button>} />
      )}
      {failed && (
        <InlineNotice type="error" title={t("onboarding_error")} action={<Button size="small" type="link" onClick={() => void read()}>{t("retry")}</Button>} />
      )}
    </Section>
  );
}

export default function GeneralTab(p: TabProps) {
  const { t, settings } = p;
  const theme = useResolvedTheme(settings.theme as "light" | "dark" | "system");
  const look = useWrite(p.update);
  const startup = useWrite(p.update);
  const workspace = useWrite(p.update);
  const [revealWorkspace, setRevealWorkspace] = useState(false);
  const prefs = useContentPreferences();

  useEffect(() => {
    if (p.open) void loadContentPreferences();
  }, [p.open]);

  const prefsBusy = prefs.loading || prefs.saving;
  const prefsError = prefs.error ? (prefs.loaded ? "content_preferences_save_failed" : "content_preferences_load_failed") : null;
  const launch = settings.launch_at_startup === true;

  return (
    <>
      <Section title={t("settings_appearance")}>
        <SettingRow title={t("settings_theme")} name="theme"
          action={<SettingSegmented p={p} name="theme" label={t("settings_theme")} options={(["light", "dark", "system"] as const).map((v) => ({ value: v, label: t(`theme_${v}`) }))} />} />
        <SettingRow title={t("settings_accent_color")} name="accent_color"
          action={
            <Radio.Group value={settings.accent_color} disabled={look.pending !== null} aria-label={t("settings_accent_color")}
              onChange={(e) => void look.write("accent_color", e.target.value)} className="settings-accent-swatches">
              {ACCENTS.map((accent) => (
                <Radio key={accent} value={accent} aria-label={t(`accent_${accent}` as MessageKey)}>
                  <span className="settings-swatch" style={{ background: ACCENT_COLOURS[accent][theme] }} title={t(`accent_${accent}` as MessageKey)} />
                </Radio>
              ))}
            </Radio.Group>
          } />
        <SettingRow title={t("settings_surface_style")} name="surface_style"
          action={
            <Radio.Group value={settings.surface_style} disabled={look.pending !== null} aria-label={t("settings_surface_style")}
              onChange={(e) => void look.write("surface_style", e.target.value)}>
              {SURFACE_STYLES.map((style) => (
                <Radio key={style} value={style}>
                  <span className={`settings-surface-preview surface-${style}`} aria-hidden="true" />
                  {t(`surface_${style}` as MessageKey)}
                </Radio>
              ))}
            </Radio.Group>
          } />
        <SettingRow title={t("settings_language")} name="language"
          action={<SettingSelect p={p} name="language" width={140} label={t("settings_language")} options={languageOptions()} />} />
        <SettingRow title={t("settings_mac_style")} description={t("settings_mac_style_desc")} name="mac_style"
          action={<SettingSwitch p={p} name="mac_style" label={t("settings_mac_style")} />} />
        <SettingRow title={t("settings_show_tooltips")} description={t("settings_show_tooltips_desc")} name="show_tooltips"
          action={<SettingSwitch p={p} name="show_tooltips" label={t("settings_show_tooltips")} />} />
      </Section>

      <Section title={t("settings_startup")}>
        <SettingGroup label={t("settings_startup")} showLabel={false}>
          {/* Linux has no administrator start or relaunch: those choices are not offered. */}
          <SettingRow title={t("settings_launch_startup")} help={t("settings_launch_startup_help")} name="launch_at_startup"
            action={<Switch checked={launch} loading={startup.pending === "launch_at_startup"} aria-label={t("settings_launch_startup")}
              data-setting-control="launch_at_startup" onChange={(v) => void startup.write("launch_at_startup", v)} />} />
          <SubOptions open={launch}>
            <SettingRow title={t("settings_hide_startup")} description={t("settings_hide_startup_desc")} name="hide_to_tray_on_startup"
              action={<SettingSwitch p={p} name="hide_to_tray_on_startup" label={t("settings_hide_startup")} />} />
          </SubOptions>
        </SettingGroup>
      </Section>

      <Section title={t("settings_workspace_navigation")}>
        <SettingRow title={t("settings_startup_page")} description={t("settings_startup_page_desc")} name="startup_page"
          action={<SettingSelect p={p} name="startup_page" width={176} label={t("settings_startup_page")}
            options={[["image", "tab_image"], ["paste", "tab_paste"], ["path", "tab_path"], ["transfer", "lan_live_tab"], ["ai", "tab_ai_assistant"]].map(([v, k]) => ({ value: v, label: t(k as MessageKey) }))} />} />
        <SettingGroup label={t("settings_auto_switch_workspace")} showLabel={false}>
          <SettingRow title={t("settings_auto_switch_workspace")} description={t("settings_auto_switch_workspace_desc")} help={t("settings_auto_switch_workspace_help")}
            name="auto_switch_workspace"
            action={<Switch checked={settings.auto_switch_workspace === true} loading={workspace.pending === "auto_switch_workspace"} aria-label={t("settings_auto_switch_workspace")}
              onChange={(v) => void workspace.write("auto_switch_workspace", v).then((ok) => setRevealWorkspace(ok && v))} />} />
          <SubOptions open={settings.auto_switch_workspace === true} reveal={revealWorkspace}>
            <SettingRow title={t("settings_auto_switch_workspace_background")} description={t("settings_auto_switch_workspace_background_desc")}
              name="auto_switch_workspace_background"
              action={<Switch checked={settings.auto_switch_workspace_background === true} loading={workspace.pending === "auto_switch_workspace_background"}
                aria-label={t("settings_auto_switch_workspace_background")} onChange={(v) => void workspace.write("auto_switch_workspace_background", v)} />} />
          </SubOptions>
        </SettingGroup>
        <SettingRow title={t("content_browse_mode")} description={t("content_browse_mode_hint")} name="content_browse_mode"
          action={
            <Segmented<BrowseMode> size="small" value={prefs.value.browseMode} disabled={prefsBusy || !prefs.loaded}
              options={[{ value: "combined", label: t("content_browse_combined") }, { value: "separate", label: t("content_browse_separate") }]}
              onChange={(v) => void saveContentPreferences({ browseMode: v })} />
          } />
        <SettingRow title={t("workspace_order")} description={t("workspace_reorder_hint")} name="workspace_order"
          action={<Button disabled={prefsBusy || !prefs.loaded} onClick={() => void saveContentPreferences({ workspaceOrder: [...DEFAULT_ORDER] })}>{t("workspace_order_reset")}</Button>} />
        {prefsError && (
          <InlineNotice type="error" title={t(prefsError)} action={<Button size="small" type="link" onClick={() => void loadContentPreferences(true)}>{t("retry")}</Button>} />
        )}
      </Section>

      <GuidanceSection t={t} active={p.open} />
    </>
  );
}
