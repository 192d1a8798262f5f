// Whether deleting a record also removes its files, per kind of record; each change is saved at once.
import { Alert, Button, Checkbox, Space, Typography } from "antd";
import { useState } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import type { SettingsPanelProps } from "./panelProps";

const KINDS: Array<{ key: string; label: MessageKey; scope: MessageKey }> = [
  { key: "delete_ocr_files_immediately", label: "tab_image", scope: "history_delete_files_ocr_scope" },
  { key: "delete_paste_files_immediately", label: "tab_paste", scope: "history_delete_files_paste_scope" },
  { key: "delete_path_files_immediately", label: "tab_path", scope: "history_delete_files_path_scope" },
];

export function DeletionPanel(p: SettingsPanelProps) {
  const { t, settings, busy, begin, end } = p;
  const [failed, setFailed] = useState<{ key: string; value: boolean } | null>(null);
  const save = async (key: string, value: boolean) => {
    if (!begin()) return;
    setFailed(null);
    try {
      if (!(await p.update(key, value).catch(() => false))) setFailed({ key, value });
    } finally {
      end();
    }
  };
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="deletion">
      <Typography.Title level={5}>{t("history_delete_files_setting")}</Typography.Title>
      <Typography.Text type="secondary">{t("history_delete_files_setting_hint")}</Typography.Text>
      {KINDS.map((k) => (
        <div key={k.key}>
          <Checkbox data-deletion-kind={k.key} checked={settings[k.key] === true} disabled={busy} onChange={(e) => void save(k.key, e.target.checked)}>
            {t(k.label)}
          </Checkbox>
          <Typography.Text type="secondary">{t(k.scope)}</Typography.Text>
        </div>
      ))}
      {failed ? (
        <Alert type="error" message={t("settings_save_failed")} data-deletion-failed
          action={<Button size="small" disabled={busy} onClick={() => void save(failed.key, failed.value)}>{t("retry")}</Button>} />
      ) : null}
    </Space>
  );
}
