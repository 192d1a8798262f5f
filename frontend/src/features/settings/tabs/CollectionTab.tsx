// Content collection: automatic clipboard collection with its live status, active collection,
// the Pasted content shortcut's rules and the File references shortcut's rules.
import { ArrowDownOutlined, ArrowUpOutlined } from "@ant-design/icons";
import { Button, Checkbox, InputNumber, Segmented, Switch } from "antd";
import { useEffect, useRef, useState } from "react";
import type { MessageKey } from "../../../i18n/catalogue";
import { InlineNotice } from "../../../feedback/InlineNotice";
import { openTagManager } from "../../../record-tags";
import { noTypeChosen, retryCollection, saveCollectionSetting, shownCollection, useCollectionStatus } from "../collectionStatus";
import { SettingSwitch, useWrite } from "../controls";
import { Section, SettingGroup, SettingRow, SubOptions } from "../layout";
import type { TabProps } from "./tabProps";

const TYPES: Array<{ key: string; label: MessageKey; destination: MessageKey }> = [
  { key: "clipboard_collection_text", label: "clipboard_collection_text", destination: "tab_paste" },
  { key: "clipboard_collection_images", label: "clipboard_collection_images", destination: "tab_image" },
  { key: "clipboard_collection_files", label: "clipboard_collection_files", destination: "tab_path" },
];

/** Rounds and clamps a typed size; an emptied field gives null (nothing is saved). */
export const imageLimitFrom = (value: number | null) => (value === null || !Number.isFinite(value) ? null : Math.min(512, Math.max(1, Math.round(value))));

/** The detection order after moving `kind` one place up or down. */
export function movedOrder(order: string[], index: number, delta: -1 | 1): string[] {
  const next = [...order];
  const target = index + delta;
  if (target < 0 || target >= next.length) return next;
  [next[index], next[target]] = [next[target], next[index]];
  return next;
}

function Bold(props: { text: string }) {
  return <>{props.text.split("**").map((part, i) => (i % 2 === 1 ? <strong key={i}>{part}</strong> : <span key={i}>{part}</span>))}</>;
}

export function CollectionCard(props: { p: TabProps; ring?: number }) {
  const { p } = props;
  const { t, settings } = p;
  const store = useCollectionStatus();
  const firstRead = store.status === null && !store.unavailable;
  const shown = shownCollection(store, settings, firstRead && store.checking);
  const busy = store.pendingKey !== null || store.retrying;
  const enabled = settings.clipboard_collection_enabled === true;
  const none = noTypeChosen(settings);
  const code = store.status?.errorCode ?? "";
  const count = store.status?.savedCount ?? 0;
  const showCount = store.status?.countAvailable !== false && (enabled || count > 0);
  const canRecheck = !none && shown.state !== "unsupported" && !store.saveFailed && code !== "too_large" && code !== "unsupported_content";
  const cardRef = useRef<HTMLDivElement>(null);
  const [ringOn, setRingOn] = useState(false);
  useEffect(() => {
    if (!props.ring) return;
    setRingOn(true);
    cardRef.current?.scrollIntoView({ block: "start" });
  }, [props.ring]);
  return (
    <div ref={cardRef} className={`settings-collection-card${ringOn ? " locating-ring" : ""}`} onAnimationEnd={() => setRingOn(false)} data-collection-state={shown.state}>
      <SettingRow title={t("clipboard_collection_auto_title")} help={t("clipboard_collection_help")} name="clipboard_collection_enabled"
        description={<Bold text={t("clipboard_collection_summary")} />}
        action={
          <span className="settings-collection-switch">
            <span className={`settings-collection-state state-${shown.state}`} aria-live="polite">{t(shown.label)}</span>
            <Switch checked={enabled} loading={store.checking && firstRead || store.pendingKey !== null} disabled={busy || (!enabled && (none || shown.state === "unsupported"))}
              aria-label={t("clipboard_collection_auto_title")} data-setting-control="clipboard_collection_enabled"
              onChange={(v) => void saveCollectionSetting("clipboard_collection_enabled", v)} />
          </span>
        } />
      {showCount && <p className="settings-collection-count">{countPieces(t("clipboard_collection_today_count", count), count).map((part, i) => (i === 1 ? <strong key={i}>{part}</strong> : part))}</p>}
      {(shown.state === "blocked" || shown.state === "unsupported") && (
        <InlineNotice type={store.saveFailed ? "error" : "warning"}
          title={store.retryFailed ? t("clipboard_collection_recheck_failed", t(shown.detail)) : t(shown.detail)}
          action={canRecheck ? <Button size="small" loading={store.retrying} onClick={() => void retryCollection()}>{t("clipboard_collection_recheck")}</Button> : undefined} />
      )}
      <fieldset className="settings-collection-types" disabled={busy}>
        {TYPES.map((type) => (
          <Checkbox key={type.key} checked={settings[type.key] === true} data-setting-control={type.key}
            aria-label={t("clipboard_collection_route_label", t(type.label), t(type.destination))}
            onChange={(e) => void saveCollectionSetting(type.key, e.target.checked)}>
            {t(type.label)} → {t(type.destination)}
          </Checkbox>
        ))}
      </fieldset>
      <div className="settings-collection-footer">
        <span className="settings-note">{t("source_apps_settings_hint")}</span>
        <Button size="small" data-source-apps-manage aria-label={t("source_apps_manage")}
          onClick={() => openTagManager("applications")}>{t("settings_source_apps_rules")}</Button>
      </div>
    </div>
  );
}

/** A count's text cut around the count itself (the text takes the count's plural), so it can stand out. */
function countPieces(text: string, count: number): string[] {
  const at = text.indexOf(String(count));
  return at < 0 ? [text] : [text.slice(0, at), String(count), text.slice(at + String(count).length)];
}

export default function CollectionTab(props: TabProps & { ring?: number }) {
  const p = props;
  const { t, settings } = p;
  const order = (settings.text_paste_detection_order as string[]) ?? ["image", "text"];
  const orderWrite = useWrite(p.update);
  const imagesOn = settings.text_paste_enable_image !== false;
  return (
    <>
      <Section title={t("clipboard_collection_auto_title")}>
        <CollectionCard p={p} ring={props.ring} />
        <SettingRow title={t("clipboard_collection_manual_title")} help={t("clipboard_collection_manual_help")} description={t("clipboard_collection_manual_hint")} />
      </Section>

      <Section title={t("settings_text_paste_card")}>
        <SettingGroup label={t("settings_text_paste_detection")}>
          <p className="settings-note">{t("settings_text_paste_detection_desc")}</p>
          {order.map((kind, index) => (
            <SettingRow key={kind} title={`${index + 1}. ${t(`settings_text_paste_kind_${kind}` as MessageKey)}`} name={`text_paste_enable_${kind}`}
              action={
                <span className="settings-order-actions">
                  <Button size="small" icon={<ArrowUpOutlined />} disabled={index === 0 || orderWrite.pending !== null} aria-label="↑"
                    onClick={() => void orderWrite.write("text_paste_detection_order", movedOrder(order, index, -1))} />
                  <Button size="small" icon={<ArrowDownOutlined />} disabled={index === order.length - 1 || orderWrite.pending !== null} aria-label="↓"
                    onClick={() => void orderWrite.write("text_paste_detection_order", movedOrder(order, index, 1))} />
                  <SettingSwitch p={p} name={`text_paste_enable_${kind}`} label={t(`settings_text_paste_kind_${kind}` as MessageKey)} />
                </span>
              } />
          ))}
        </SettingGroup>
        {imagesOn && (
          <>
            <SettingGroup label={t("settings_text_paste_image_destination")}>
              <SettingRow title={t("settings_text_paste_images_to_ocr")} description={t("settings_text_paste_images_to_ocr_desc")} help={t("settings_text_paste_images_to_ocr_help")}
                name="text_paste_images_to_ocr" action={<SettingSwitch p={p} name="text_paste_images_to_ocr" label={t("settings_text_paste_images_to_ocr")} />} />
            </SettingGroup>
            <SettingGroup label={t("settings_text_paste_size_limits")}>
              <SettingRow title={t("settings_text_paste_max_image")} description={t("settings_text_paste_max_image_desc")} help={t("settings_text_paste_max_image_help")}
                name="text_paste_image_size_limit_enabled"
                action={<SettingSwitch p={p} name="text_paste_image_size_limit_enabled" label={t("settings_text_paste_max_image")} />} />
              <SubOptions open={settings.text_paste_image_size_limit_enabled === true}>
                <SettingRow title={t("settings_text_paste_max_image")} name="text_paste_max_image_mb"
                  action={<InputNumber<number> min={1} max={512} precision={0} suffix="MiB" value={Number(settings.text_paste_max_image_mb)} data-setting-control="text_paste_max_image_mb"
                    onChange={(v) => {
                      const mb = imageLimitFrom(v);
                      if (mb !== null) void p.update("text_paste_max_image_mb", mb);
                    }} />} />
              </SubOptions>
            </SettingGroup>
          </>
        )}
        <SettingGroup label={t("settings_group_clipboard")}>
          <SettingRow title={t("paste_save_versions")} description={t("paste_save_versions_desc")} help={t("paste_save_versions_help")} name="text_paste_save_versions"
            action={<SettingSwitch p={p} name="text_paste_save_versions" label={t("paste_save_versions")} />} />
          <SettingRow title={t("settings_text_paste_copy_mode")} name="text_paste_copy_mode"
            description={t(settings.text_paste_copy_mode === "text" ? "settings_text_paste_copy_mode_keep_desc" : "settings_text_paste_copy_mode_desc")}
            action={<Segmented size="small" value={settings.text_paste_copy_mode as string} onChange={(v) => void p.update("text_paste_copy_mode", v)}
              options={[{ value: "path", label: t("settings_text_paste_mode_path") }, { value: "text", label: t("settings_text_paste_mode_text") }]} />} />
        </SettingGroup>
      </Section>

      <Section title={t("settings_path_ref_card")} extra={<span className="settings-help-inline">{t("settings_path_ref_image_hint")}</span>}>
        <SettingRow title={t("settings_path_ref_output_path")} name="path_ref_also_backup"
          description={t(settings.path_ref_also_backup === true ? "settings_path_ref_backup_selected_desc" : "settings_path_ref_source_selected_desc")}
          action={<Segmented size="small" value={settings.path_ref_also_backup === true ? "backup" : "source"} data-setting-control="path_ref_also_backup"
            onChange={(v) => void p.update("path_ref_also_backup", v === "backup")}
            options={[{ value: "source", label: t("settings_path_ref_source_path") }, { value: "backup", label: t("settings_path_ref_backup_path") }]} />} />
        <SubOptions open={settings.path_ref_also_backup === true}>
          <SettingRow title={t("settings_path_ref_max_backup")} description={t("settings_path_ref_max_backup_desc")} name="path_ref_max_backup_mb"
            action={<InputNumber<number> min={1} max={1024} precision={0} suffix="MB" value={Number(settings.path_ref_max_backup_mb) || 10}
              onChange={(v) => void p.update("path_ref_max_backup_mb", typeof v === "number" && Number.isFinite(v) ? Math.min(1024, Math.max(1, Math.round(v))) : 10)} />} />
        </SubOptions>
      </Section>
    </>
  );
}
