// The LAN drawer's "sync and receive" tab: what the group shares (applied at once while a
// group runs, otherwise the scope of the next group this device starts), what this device
// sends, the interval, and the session box with the counts and the disconnect.
import { Button, Checkbox, Descriptions, Modal, Radio, Select, Space, Typography } from "antd";
import { useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { defaultSelection, setLanSyncInterval, setLanSyncScope, stopLanSync, type LanSyncStatus } from "./api";
import { syncErrorText } from "./syncErrors";
import type { SyncStatusHandle } from "./useSyncStatus";
import "./devices.css";

const { Text } = Typography;

export type Scope = Record<string, unknown> & { selection: typeof defaultSelection };

// Each category with its options, then the organisation flags it carries (wire names).
const CATEGORIES: Array<{ key: string; label: MessageKey; options: Array<[string, MessageKey]> }> = [
  {
    key: "images",
    label: "lan_sync_content_images",
    options: [
      ["ocr", "lan_sync_content_ocr"],
      ["favorites", "lan_sync_content_favorites"],
      ["annotations", "lan_sync_content_annotations"],
      ["groups", "lan_sync_content_groups"],
      ["pins", "lan_sync_content_pins"],
      ["tags", "lan_sync_content_tags"],
      ["notes", "lan_sync_content_notes"],
      ["clipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
  {
    key: "paste",
    label: "lan_sync_content_paste",
    options: [
      ["pasteText", "lan_sync_content_pasteText"],
      ["pasteImages", "lan_sync_content_pasteImages"],
      ["pasteFavorites", "lan_sync_content_favorites"],
      ["pasteGroups", "lan_sync_content_groups"],
      ["pastePins", "lan_sync_content_pins"],
      ["pasteTags", "lan_sync_content_tags"],
      ["pasteNotes", "lan_sync_content_notes"],
      ["pasteClipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
  {
    key: "files",
    label: "lan_sync_content_files",
    options: [
      ["fileFavorites", "lan_sync_content_favorites"],
      ["fileGroups", "lan_sync_content_groups"],
      ["filePins", "lan_sync_content_pins"],
      ["fileTags", "lan_sync_content_tags"],
      ["fileNotes", "lan_sync_content_notes"],
      ["fileClipboardCollected", "lan_sync_content_clipboardCollected"],
    ],
  },
];

// The marking rules a marked-only selection may use.
const MARKS: Array<[keyof typeof defaultSelection, MessageKey]> = [
  ["favorites", "lan_sync_selection_favorites"],
  ["pins", "lan_sync_selection_pins"],
  ["notes", "lan_sync_selection_notes"],
  ["groups", "lan_sync_selection_groups"],
  ["tagsEnabled", "lan_sync_selection_tagsEnabled"],
];

/** "new", "marked" (with at least one rule), "unmatched", or "unknown" without a selection. */
export function sendingMode(selection: Partial<typeof defaultSelection> | null | undefined): "new" | "marked" | "unmatched" | "unknown" {
  if (!selection) return "unknown";
  if (!selection.markedOnly) return "new";
  const groups = selection.groups && (selection.allGroups || (selection.groupKeys?.length ?? 0) > 0);
  const tags = selection.tagsEnabled && (selection.allTags || (selection.tagNames?.length ?? 0) > 0);
  return selection.favorites || selection.pins || selection.notes || groups || tags ? "marked" : "unmatched";
}

export function SyncTab(props: {
  t: Translator;
  sync: SyncStatusHandle;
  draft: Scope;
  onDraft: (scope: Scope) => void;
  onShowInvitations: () => void;
}) {
  const { t, sync, draft, onDraft } = props;
  const status: LanSyncStatus | null = sync.status;
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<{ at: string; text: string } | null>(null);
  const running = status?.state === "hosting" || status?.state === "connected";
  // While a group runs the group's scope shows; otherwise the one the next group starts with.
  const scope = (running && status?.scope ? status.scope : draft) as Scope;
  const selection = (status?.scope as Scope | undefined)?.selection ?? draft.selection;

  const act = (name: string, action: () => Promise<LanSyncStatus>) => {
    setBusy(name);
    setError(null);
    action()
      .then(sync.take, (e) => setError({ at: name, text: syncErrorText(t, e) }))
      .finally(() => setBusy(null));
  };
  const errorAt = (name: string) => error?.at === name && <Text type="danger" className="lan-sync-tab-error">{error.text}</Text>;

  const setFlag = (key: string, value: boolean) => {
    if (running) act("scope", () => setLanSyncScope({ scope: { [key]: value } }));
    else onDraft({ ...draft, [key]: value });
  };
  const setSelection = (change: Partial<typeof defaultSelection>) => {
    const next = { ...defaultSelection, ...selection, ...change };
    if (next.groups) next.allGroups = true;
    if (next.tagsEnabled) next.allTags = true;
    onDraft({ ...draft, selection: next });
    act("sending", () => setLanSyncScope({ scope: { selection: next } }));
  };
  const disconnect = () =>
    Modal.confirm({ title: t("lan_sync_disconnect_confirm"), onOk: () => act("stop", () => stopLanSync()) });

  return (
    <div className="lan-sync-tab" data-testid="lan-sync-tab">
      <Space direction="vertical" style={{ width: "100%" }} size="middle">
        <section className="lan-sync-scope">
          <Typography.Title level={5}>{t("lan_sync_scope")}</Typography.Title>
          <Text type="secondary">{running ? t("lan_sync_scope_hint") : t("lan_sync_scope_next")}</Text>
          {CATEGORIES.map((category) => (
            <div key={category.key} className="lan-sync-category" data-category={category.key}>
              <Checkbox
                checked={scope[category.key] === true}
                disabled={busy === "scope"}
                onChange={(e) => setFlag(category.key, e.target.checked)}
              >
                <Text strong>{t(category.label)}</Text>
              </Checkbox>
              <div className="lan-sync-options">
                {category.options.map(([key, label]) => (
                  <Checkbox key={key} checked={scope[key] === true} disabled={busy === "scope" || scope[category.key] !== true}
                    onChange={(e) => setFlag(key, e.target.checked)}>
                    {t(label)}
                  </Checkbox>
                ))}
              </div>
            </div>
          ))}
          {errorAt("scope")}
        </section>

        <section className="lan-sync-sending">
          <Typography.Title level={5}>{t("lan_sync_sending_title")}</Typography.Title>
          <Radio.Group
            value={selection.markedOnly ? "marked" : "new"}
            disabled={busy === "sending"}
            onChange={(e) => setSelection({ markedOnly: e.target.value === "marked" })}
          >
            <Space direction="vertical">
              <Radio value="new">{t("lan_sync_selection_new")}</Radio>
              <Radio value="marked">{t("lan_sync_selection_marked")}</Radio>
            </Space>
          </Radio.Group>
          {selection.markedOnly && (
            <div className="lan-sync-options">
              {MARKS.map(([key, label]) => (
                <Checkbox key={key} checked={selection[key] === true} disabled={busy === "sending"}
                  onChange={(e) => setSelection({ [key]: e.target.checked })}>
                  {t(label)}
                </Checkbox>
              ))}
              {sendingMode(selection) === "unmatched" && <Text type="warning">{t("lan_sync_selection_unmatched")}</Text>}
            </div>
          )}
          <div className="lan-sync-existing">
            <Checkbox checked={selection.includeExisting === true} disabled={busy === "sending"}
              onChange={(e) => setSelection({ includeExisting: e.target.checked })}>
              {t("lan_sync_selection_existing_enable")}
            </Checkbox>
          </div>
          {errorAt("sending")}
        </section>

        <section className="lan-sync-interval">
          <Space>
            <Text>{t("lan_sync_interval")}</Text>
            <Select
              size="small"
              value={status?.intervalSeconds ?? 5}
              disabled={!running || busy === "interval"}
              options={[3, 5, 10].map((s) => ({ value: s, label: t("lan_sync_interval_seconds", s) }))}
              onChange={(value: number) => act("interval", () => setLanSyncInterval({ intervalSeconds: value }))}
            />
          </Space>
          {errorAt("interval")}
        </section>

        <section className="lan-sync-session-box">
          <Descriptions size="small" column={1} bordered>
            <Descriptions.Item label={t("lan_sync_last_sync")}>
              {status?.lastSyncAt ? new Date(status.lastSyncAt).toLocaleTimeString() : t("lan_sync_never_synced")}
            </Descriptions.Item>
            <Descriptions.Item label={t("lan_sync_sent")}>{status?.sentChanges ?? 0}</Descriptions.Item>
            <Descriptions.Item label={t("lan_sync_received")}>{status?.receivedChanges ?? 0}</Descriptions.Item>
          </Descriptions>
          <Space style={{ marginTop: 8 }} wrap>
            {running && (
              <Button danger className="lan-sync-disconnect" loading={busy === "stop"} onClick={disconnect}>
                {t("lan_sync_disconnect")}
              </Button>
            )}
            <Button type="link" onClick={props.onShowInvitations}>
              {t("lan_sync_view_invitations")}
            </Button>
          </Space>
          {errorAt("stop")}
        </section>
      </Space>
    </div>
  );
}
