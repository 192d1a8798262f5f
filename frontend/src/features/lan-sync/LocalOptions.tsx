// This device's own options of the sync-and-receive tab, kept in its settings: whether
// received text is kept in the history, which automatically synced items get their paths
// copied (each available only while connected and while its category is shared), and the
// receive sound with its preview.
import { Alert, Button, Checkbox, Space, Switch, Typography } from "antd";
import { useState } from "react";
import { updateSetting, useSettings } from "../../app-settings";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { LanSyncStatus } from "./api";
import type { LanSyncSources } from "./sources";

const { Text } = Typography;

type CopyKey = "lan_sync_copy_received_image_paths" | "lan_sync_copy_received_paste_paths" | "lan_sync_copy_received_file_paths";
const COPY: Array<{ key: CopyKey; category: string; label: MessageKey }> = [
  { key: "lan_sync_copy_received_image_paths", category: "images", label: "lan_sync_content_images" },
  { key: "lan_sync_copy_received_paste_paths", category: "paste", label: "lan_sync_content_paste" },
  { key: "lan_sync_copy_received_file_paths", category: "files", label: "lan_sync_content_files" },
];

/** Why copying the paths of a category's synced items cannot be chosen now, or null. */
export function copyUnavailable(t: Translator, status: LanSyncStatus | null, readFailed: boolean, category: string): string | null {
  if (readFailed || !status) return t("lan_sync_copy_unavailable");
  const live = status.state === "hosting" || status.state === "connected";
  if (!live || !status.peers.some((p) => p.id !== status.localPeerId)) return t("lan_sync_copy_disconnected");
  const scope = status.scope ?? {};
  const entry = COPY.find((c) => c.category === category);
  if (scope[category] !== true) return t("lan_sync_copy_scope_off", entry ? t(entry.label) : category);
  if (category === "paste" && scope.pasteText !== true && scope.pasteImages !== true) return t("lan_sync_copy_paste_types_off");
  return null;
}

export function LocalOptions(props: { t: Translator; status: LanSyncStatus | null; readFailed: boolean; sources: LanSyncSources }) {
  const { t, status, readFailed, sources } = props;
  const { settings, loaded } = useSettings();
  const [saving, setSaving] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [previewFailed, setPreviewFailed] = useState(false);

  const save = async (key: string, value: unknown) => {
    setSaving(key);
    setFailed(null);
    try {
      if (!(await updateSetting(key, value))) setFailed(key);
    } catch {
      setFailed(key);
    } finally {
      setSaving(null);
    }
  };
  const sound = sources.receiveSound(settings.lan_sync_receive_sound);
  const preview = async () => {
    setPreviewing(true);
    setPreviewFailed(false);
    try {
      await sources.previewReceiveSound(sound);
    } catch {
      setPreviewFailed(true);
    } finally {
      setPreviewing(false);
    }
  };
  const soundOn = settings.lan_sync_receive_sound_enabled === true;

  return (
    <section className="lan-sync-local" data-testid="lan-sync-local">
      <Typography.Title level={5}>{t("lan_sync_local_retention")}</Typography.Title>
      <Space direction="vertical" style={{ width: "100%" }}>
        <div>
          <Checkbox
            checked={settings.lan_transfer_save_received_text === true}
            disabled={!loaded || saving !== null}
            onChange={(e) => void save("lan_transfer_save_received_text", e.target.checked)}
            data-setting="lan_transfer_save_received_text"
          >
            {t("lan_live_save_received_text")}
          </Checkbox>
          <div><Text type="secondary">{t("lan_live_save_received_text_hint")}</Text></div>
          {failed === "lan_transfer_save_received_text" && <Text type="danger">{t("settings_save_failed")}</Text>}
        </div>

        <div className="lan-sync-copy-paths">
          <Text strong>{t("lan_sync_copy_paths")}</Text>
          <div><Text type="secondary">{t("lan_sync_copy_local_hint")}</Text></div>
          {COPY.map((c) => {
            const why = copyUnavailable(t, status, readFailed, c.category);
            return (
              <div key={c.key} data-copy-category={c.category}>
                <Checkbox
                  checked={settings[c.key] === true}
                  disabled={!loaded || saving !== null || why !== null}
                  onChange={(e) => void save(c.key, e.target.checked)}
                >
                  {t(c.label)}
                </Checkbox>
                {why && <Text type="secondary" className="lan-sync-copy-why">{why}</Text>}
              </div>
            );
          })}
          {failed !== null && failed.startsWith("lan_sync_copy_") && <Text type="danger">{t("lan_sync_copy_save_failed")}</Text>}
        </div>

        <div className="lan-sync-sound">
          <Space wrap>
            <Switch
              size="small"
              checked={soundOn}
              disabled={!loaded || saving !== null}
              onChange={(on) => {
                if (!on) sources.stopReceiveSound();
                void save("lan_sync_receive_sound_enabled", on);
              }}
              aria-label={t("lan_sync_sound_title")}
            />
            <Text>{t("lan_sync_sound_title")}</Text>
            <sources.SoundSelect
              t={t}
              value={sound}
              otherSound={sources.notificationSound(settings.notification_sound)}
              otherTag="notification_sound_used_by_notifications"
              disabled={!loaded || !soundOn || saving !== null}
              onChange={(value) => void save("lan_sync_receive_sound", value)}
              label={t("lan_sync_sound_choice")}
            />
            <Button size="small" loading={previewing} onClick={() => void preview()}>
              {t("lan_sync_sound_preview")}
            </Button>
          </Space>
          <div><Text type="secondary">{t("lan_sync_sound_hint")}</Text></div>
          {previewFailed && <Alert type="warning" showIcon message={t("lan_sync_sound_preview_failed")} />}
          {(failed === "lan_sync_receive_sound_enabled" || failed === "lan_sync_receive_sound") && (
            <Text type="danger">{t("settings_save_failed")}</Text>
          )}
        </div>
      </Space>
    </section>
  );
}
