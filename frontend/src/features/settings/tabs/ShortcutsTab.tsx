// Action shortcuts: the recordable rows with their switches and sub-options, the print-screen
// recovery row, and the quick reference of the fixed in-app keys.
import { Button, Segmented, Select, Switch, Typography } from "antd";
import { Fragment, useState } from "react";
import type { MessageKey } from "../../../i18n/catalogue";
import { InlineNotice } from "../../../feedback/InlineNotice";
import { requestSettings } from "../../../feedback/settingsRequest";
import { updateShortcutCommands } from "../api";
import { SettingSwitch, useWrite } from "../controls";
import { Section, SettingRow, SubOptions } from "../layout";
import { ShortcutRecorder } from "../ShortcutRecorder";
import { actionRow, BARE_PRINT_SCREEN_ROWS, reservedForAction, usesPrintScreen, type ActionRow } from "../shortcutRows";
import { featureLabel, noticeShortcut, rowFailure, rowFailureText, type useShortcutNotice } from "../shortcutNotice";
import type { TabProps } from "./tabProps";
import { parseNativeShortcut, sameShortcut } from "../shortcutText";
import { REFERENCE_CONTEXTS, workspaceDigitKeys, type Combination, type ReferenceContext } from "../shortcutReference";
import { navOptions, OPTION_LABELS, shortcutHint, useContentPreferences } from "../../../workspace-preferences";
import { settingsSnapshot } from "../../../app-settings";

type Notice = ReturnType<typeof useShortcutNotice>;

/**
 * The warning of an enabled row whose own shortcut the system refused, with a link that asks the
 * back end to try it again. An output row names its mode as a screenshot output.
 */
export function RegistrationWarning(props: { t: TabProps["t"]; feature: string; shortcut: string; enabled: boolean; notice: Notice | null }) {
  const { t, feature } = props;
  const failure = rowFailure(props.notice?.notice ?? null, feature);
  if (!failure || !props.enabled || !sameShortcut(parseNativeShortcut(failure.shortcut ?? "", true) ?? failure.shortcut ?? "", props.shortcut)) return null;
  const title = feature.startsWith("output_") ? t("shortcut_startup_output_label", t(featureLabel(feature))) : t(featureLabel(feature));
  return (
    <div className="settings-inline-warning" data-shortcut-failure={feature}>
      {t(rowFailureText(failure.reason), title, noticeShortcut(failure.shortcut))}
      <Button type="link" size="small" data-shortcut-retry={feature} onClick={() => void props.notice?.retry()}>{t("shortcut_notice_retry")}</Button>
    </div>
  );
}

/** One action shortcut: recorder, switch, warning, and its sub-options. */
export function ActionShortcutRow(props: { p: TabProps; row: ActionRow; notice: Notice | null; disabled?: boolean }) {
  const { p, row } = props;
  const { t, settings } = p;
  const enabled = settings[row.enabledKey] === true;
  const [details, setDetails] = useState(false);
  const toggle = useWrite(p.update);
  const [enableError, setEnableError] = useState<{ shortcut: string; key: MessageKey } | null>(null);
  const value = String(settings[row.textKey] ?? "");
  const copySelectionKey = row.id === "text_paste" ? "text_paste_copy_selection" : row.id === "path_reference" ? "path_ref_copy_selection" : null;
  const description = (copySelectionKey && settings[copySelectionKey] === true ? `${row.description}_selection` : row.description) as MessageKey;
  const hasDetails = ["screenshot", "scroll_capture", "text_paste", "path_reference"].includes(row.id);

  const setEnabled = async (next: boolean) => {
    const ok = await toggle.write(row.enabledKey, next);
    if (!ok && next) {
      const remembered = settingsSnapshot().shortcutErrors[row.enabledKey];
      setEnableError({ shortcut: value, key: remembered ?? "shortcut_enable_unavailable" });
    } else if (ok) setEnableError(null);
  };

  return (
    <div className="settings-shortcut-row" data-shortcut-row={row.id}>
      <SettingRow title={t(row.shortTitle ?? row.title)} description={t(description)} name={row.textKey}
        action={
          <span className="settings-shortcut-actions">
            <ShortcutRecorder t={t} name={row.id} value={value} allowed={p.open} disabled={props.disabled}
              reserved={reservedForAction(settings, row.id)} acceptBarePrintScreen={BARE_PRINT_SCREEN_ROWS.has(row.id)}
              save={(shortcut) => updateShortcutCommands[row.command]({ shortcut })}
              onChange={(shortcut) => void p.update(row.textKey, shortcut)} />
            <Switch checked={enabled} loading={toggle.pending !== null} aria-label={t("settings_shortcut_enabled_aria")}
              data-setting-control={row.enabledKey} onChange={(v) => void setEnabled(v)} />
          </span>
        }>
        {hasDetails && (
          <Button type="link" size="small" className="settings-details-toggle" aria-expanded={details} onClick={() => setDetails((d) => !d)}>
            {t("settings_shortcut_details_aria")}
          </Button>
        )}
        {row.id === "clipboard_collection" && (
          <Button type="link" size="small" onClick={() => requestSettings({ tab: "paste", collection: true })}>{t("settings_shortcut_collection_settings")}</Button>
        )}
        <RegistrationWarning t={t} feature={row.id} shortcut={value} enabled={enabled} notice={props.notice} />
        {!enabled && enableError && enableError.shortcut === value && <div className="settings-inline-error">{t(enableError.key)}</div>}
      </SettingRow>
      <SubOptions open={hasDetails && details} reveal>
        {row.id === "screenshot" && (
          <SettingRow title={t("settings_screenshot_shortcut_action")} name="screenshot_shortcut_capture_mode"
            action={<SubSelect p={p} name="screenshot_shortcut_capture_mode" disabled={!enabled}
              options={(["region", "scroll_manual", "scroll_auto"] as const).map((v) => ({ value: v, label: t(`settings_screenshot_shortcut_action_${v}`) }))} />} />
        )}
        {row.id === "scroll_capture" && (
          <SettingRow title={t("settings_scroll_capture_mode")} name="scroll_capture_shortcut_mode"
            action={<SubSelect p={p} name="scroll_capture_shortcut_mode" disabled={!enabled}
              options={(["manual", "auto"] as const).map((v) => ({ value: v, label: t(`settings_scroll_capture_mode_${v}`) }))} />} />
        )}
        {copySelectionKey && (
          <SettingRow title={t("settings_shortcut_source")} help={t("settings_shortcut_copy_selection_help_windows")} name={copySelectionKey}
            description={t(settings[copySelectionKey] === true ? (row.id === "text_paste" ? "settings_shortcut_copy_selection_desc" : "settings_shortcut_copy_selection_path_desc") : "settings_shortcut_source_clipboard_desc")}
            action={
              <Select style={{ width: 200 }} disabled={!enabled} value={settings[copySelectionKey] === true ? "selection" : "clipboard"} aria-label={t("settings_shortcut_source_aria")}
                options={[{ value: "selection", label: t("settings_shortcut_source_selection") }, { value: "clipboard", label: t("settings_shortcut_source_clipboard") }]}
                onChange={(v) => void p.update(copySelectionKey, v === "selection")} />
            } />
        )}
      </SubOptions>
    </div>
  );
}

function SubSelect(props: { p: TabProps; name: string; disabled: boolean; options: Array<{ value: string; label: string }> }) {
  const { pending, write } = useWrite(props.p.update);
  return (
    <Select style={{ width: 200 }} value={props.p.settings[props.name] as string} disabled={props.disabled || pending !== null}
      options={props.options} onChange={(v) => void write(props.name, v)} data-setting-control={props.name} />
  );
}

function KeyCombination({ t, combination }: { t: TabProps["t"]; combination: Combination }) {
  return (
    <span className="settings-key-combination">
      {combination.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="settings-key-join">+</span>}
          {part.kind === "input" ? <span className="settings-pointer-input" data-pointer-input>{t(part.label)}</span>
            : <kbd>{"text" in part ? part.text : t(part.label)}</kbd>}
        </Fragment>
      ))}
    </span>
  );
}

function QuickReference(props: { p: TabProps }) {
  const { t } = props.p;
  const [context, setContext] = useState<ReferenceContext>("main_window");
  const prefs = useContentPreferences();
  const chosen = REFERENCE_CONTEXTS.find((c) => c.id === context) ?? REFERENCE_CONTEXTS[0];
  // The digits choose the options the workspace bar shows, in its order.
  const options = navOptions(prefs.value.workspaceOrder, prefs.value.browseMode);
  const digitsNote = shortcutHint(options.map((o) => t(OPTION_LABELS[o])), (n, label) => t("workspace_shortcut_entry", n, label), t("workspace_shortcut_separator"));
  return (
    <Section title={t("settings_tab_shortcut_reference")}>
      <SettingRow title={t("settings_shortcut_context")} description={t(context === "topbar" ? "shortcut_topbar_desc" : "shortcut_inapp_fixed_desc")}
        name="shortcut_context"
        action={<Select style={{ width: 220 }} value={context} onChange={setContext} virtual={false} listHeight={420} aria-label={t("settings_shortcut_context")}
          options={REFERENCE_CONTEXTS.map((c) => ({ value: c.id, label: t(c.label) }))} />} />
      <dl className="settings-shortcut-reference" data-reference-rows={context}>
        {chosen.rows.map((row, index) => (
          <div key={`${row.label}-${index}`} data-reference-row={row.label}>
            <dt>
              {(row.workspaceDigits ? workspaceDigitKeys(options.length) : row.keys).map((combination, i) => (
                <Fragment key={i}>
                  {i > 0 && <span className="settings-key-or">/</span>}
                  <KeyCombination t={t} combination={combination} />
                </Fragment>
              ))}
            </dt>
            <dd>
              {row.labelArg === undefined ? t(row.label) : t(row.label, row.labelArg)}
              {row.workspaceDigits && <div className="settings-row-note">{digitsNote}</div>}
            </dd>
          </div>
        ))}
      </dl>
    </Section>
  );
}

/** Where the desktop binds keys itself: the commands to bind in its keyboard settings. */
function DesktopBindsKeys(props: { t: TabProps["t"]; command: string }) {
  const { t } = props;
  const actions = [
    ["--capture", "shortcut_desktop_command_capture"],
    ["--scroll-capture", "shortcut_desktop_command_scroll_capture"],
    ["--show", "shortcut_desktop_command_show"],
  ] as const;
  return (
    <div data-desktop-binds-keys="">
    <InlineNotice type="info" title={t("shortcut_desktop_binds_keys_title")}
      description={
        <>
          <div>{t("shortcut_desktop_binds_keys_help")}</div>
          <dl className="settings-desktop-commands">
            {actions.map(([option, label]) => (
              <Fragment key={option}>
                <dt>{t(label)}</dt>
                <dd><Typography.Text code copyable data-desktop-command={option}>{`${props.command} ${option}`}</Typography.Text></dd>
              </Fragment>
            ))}
          </dl>
        </>
      } />
    </div>
  );
}

export default function ShortcutsTab(props: TabProps & { notice: Notice | null }) {
  const p = props;
  const { t, settings } = p;
  const sub = p.subtab === "reference" ? "reference" : "shortcuts";
  return (
    <>
      <Segmented className="settings-subtabs" value={sub} onChange={(v) => p.onSubtab?.(v)}
        options={[{ value: "shortcuts", label: t("settings_tab_shortcuts") }, { value: "reference", label: t("settings_tab_shortcut_reference") }]} />
      {sub === "reference" ? (
        <QuickReference p={p} />
      ) : (
        <>
          <p className="settings-intro">{t("settings_shortcut_page_hint")}</p>
          <p className="settings-intro" data-shortcut-defaults>{t("settings_shortcut_linux_defaults")}</p>
          {props.notice?.failed && (
            <InlineNotice type="warning" title={t("shortcut_notice_query_failed")}
              action={<Button type="link" size="small" onClick={() => void props.notice?.retry()}>{t("shortcut_notice_retry")}</Button>} />
          )}
          {props.notice?.notice?.desktopBindsKeys && <DesktopBindsKeys t={t} command={props.notice.notice.launchCommand || "tessmark"} />}
          <Section title={t("settings_group_capture_actions")}>
            {["screenshot", "screenshot_annotate", "scroll_capture"].map((id) => <ActionShortcutRow key={id} p={p} row={actionRow(id)} notice={props.notice} />)}
            {usesPrintScreen(settings) && (
              <SettingRow title={t("settings_print_screen_auto_recovery")} description={t("settings_print_screen_auto_recovery_desc")}
                help={t("settings_print_screen_administrator_hint")} name="print_screen_auto_recovery_enabled"
                action={<SettingSwitch p={p} name="print_screen_auto_recovery_enabled" label={t("settings_print_screen_auto_recovery")} />} />
            )}
          </Section>
          <Section title={t("settings_tab_paste")}>
            {["text_paste", "path_reference", "clipboard_collection"].map((id) => <ActionShortcutRow key={id} p={p} row={actionRow(id)} notice={props.notice} />)}
          </Section>
          <Section title={t("settings_group_window_controls")}>
            <ActionShortcutRow p={p} row={actionRow("toggle_window")} notice={props.notice} />
          </Section>
        </>
      )}
    </>
  );
}
