// The LAN drawer's "sync and receive" tab: what the group shares (applied at once while a
// group runs, otherwise the scope of the next group this device starts), what this device
// sends (with the groups and tags it marks), the interval, the local options (received
// text, copied paths, the receive sound) and the session box with the counts and the
// disconnect.
import { Alert, Button, Checkbox, Descriptions, Modal, Radio, Select, Space, Typography } from "antd";
import { useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { formatClockTime } from "../../records";
import { defaultSelection, getLanSyncStatus, setLanSyncInterval, setLanSyncScope, stopLanSync, type LanSyncStatus } from "./api";
import { trackLanAction } from "./lanActions";
import { LocalOptions } from "./LocalOptions";
import { CATEGORIES, sendingMode, type Selection } from "./scope";
import { SendingMarks } from "./SendingMarks";
import type { LanSyncSources } from "./sources";
import { syncErrorCode, syncErrorText } from "./syncErrors";
import type { SyncStatusHandle } from "./useSyncStatus";
import "./devices.css";

const { Text } = Typography;

export type Scope = Record<string, unknown> & { selection: Selection };
export { sendingMode };

// The marking rules a marked-only selection may use; groups and tags have their lists.
const MARKS: Array<[keyof Selection, MessageKey]> = [
  ["favorites", "lan_sync_selection_favorites"],
  ["pins", "lan_sync_selection_pins"],
  ["notes", "lan_sync_selection_notes"],
];

export function SyncTab(props: {
  t: Translator;
  sync: SyncStatusHandle;
  draft: Scope;
  onDraft: (scope: Scope) => void;
  onShowInvitations: () => void;
  /** Bumped when another view asks for this device's sending settings. */
  showSending: number;
  sources: LanSyncSources;
}) {
  const { t, sync, draft, onDraft } = props;
  const lists = props.sources.useSendingLists(t);
  const status: LanSyncStatus | null = sync.status;
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<{ at: string; text: string } | null>(null);
  const sendingRef = useRef<HTMLElement>(null);
  const running = status?.state === "hosting" || status?.state === "connected";
  // While a group runs the group's scope shows; otherwise the one the next group starts with.
  const scope = (running && status?.scope ? status.scope : draft) as Scope;
  const selection: Selection = { ...defaultSelection, ...((status?.scope as Scope | undefined)?.selection ?? draft.selection) };

  useEffect(() => {
    if (props.showSending > 0) sendingRef.current?.scrollIntoView({ block: "start" });
  }, [props.showSending]);

  const act = (name: string, action: () => Promise<LanSyncStatus>) => {
    setBusy(name);
    setError(null);
    return trackLanAction(name, action)
      .then(sync.take, (e) => setError({ at: name, text: syncErrorText(t, e) }))
      .finally(() => setBusy(null));
  };
  const errorAt = (name: string) => error?.at === name && <Text type="danger" className="lan-sync-tab-error">{error.text}</Text>;

  const setFlag = (key: string, value: boolean) => {
    if (running) void act("scope", () => setLanSyncScope({ scope: { [key]: value } }));
    else onDraft({ ...draft, [key]: value });
  };
  const setSelection = (change: Partial<Selection>) => {
    const next = { ...selection, ...change };
    onDraft({ ...draft, selection: next });
    void act("sending", () => setLanSyncScope({ scope: { selection: next } }));
  };

  // Leaving as a member: the session is read again (with its file activity) and must still be
  // the one shown; running or paused files are told in the confirmation.
  const leaveAsMember = async (shown: LanSyncStatus) => {
    setError(null);
    let fresh: LanSyncStatus;
    try {
      fresh = await getLanSyncStatus({ inspectFileActivity: true });
    } catch (e) {
      setError({ at: "stop", text: syncErrorText(t, e) });
      return;
    }
    sync.take(fresh);
    if (fresh.state !== "connected" || fresh.localPeerId !== shown.localPeerId || (fresh.fileSession ?? 0) !== (shown.fileSession ?? 0)) {
      setError({ at: "stop", text: syncErrorText(t, "SYNC_SESSION_EXPIRED") });
      return;
    }
    const stop = (confirmed: boolean) =>
      act("stop", () =>
        stopLanSync({ member: { localPeerId: fresh.localPeerId ?? "", fileSession: fresh.fileSession ?? 0, confirmed } }).catch(
          (e: unknown) => {
            if (syncErrorCode(e) !== "SYNC_DISCONNECT_CONFIRM_FILES") throw e;
            // The session found files under way after all: asked again, with them named.
            return new Promise<LanSyncStatus>((resolve, reject) =>
              Modal.confirm({
                title: t("lan_sync_disconnect_confirm"),
                content: t("lan_sync_stop_files_hint"),
                onOk: () => stopLanSync({ member: { localPeerId: fresh.localPeerId ?? "", fileSession: fresh.fileSession ?? 0, confirmed: true } }).then(resolve, reject),
                onCancel: () => resolve(fresh),
              }),
            );
          },
        ),
      );
    const files = fresh.activeFileTransfers === true;
    Modal.confirm({
      title: t("lan_sync_disconnect_confirm"),
      content: files ? t("lan_sync_stop_files_hint") : undefined,
      onOk: () => void stop(files),
    });
  };
  const disconnect = () => {
    if (!status) return;
    if (status.state === "connected") {
      void leaveAsMember(status);
      return;
    }
    // The host: other devices lose the group, so it is asked first; alone it stops at once.
    const stop = () => void act("stop", () => stopLanSync());
    if (status.peers.some((p) => p.id !== status.localPeerId)) Modal.confirm({ title: t("lan_sync_disconnect_confirm"), onOk: stop });
    else stop();
  };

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

        <section className="lan-sync-sending" ref={sendingRef} data-testid="lan-sync-sending">
          <Typography.Title level={5}>{t("lan_sync_sending_title")}</Typography.Title>
          <div>
            <Text type="secondary">{t("lan_sync_selection_help")}</Text>
          </div>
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
            <div className="lan-sync-options lan-sync-marks">
              {MARKS.map(([key, label]) => (
                <Checkbox key={key} checked={selection[key] === true} disabled={busy === "sending"}
                  onChange={(e) => setSelection({ [key]: e.target.checked })}>
                  {t(label)}
                </Checkbox>
              ))}
              <SendingMarks t={t} lists={lists} selection={selection} disabled={busy === "sending"} onChange={setSelection} />
              {sendingMode(selection) === "unmatched" && <Alert type="warning" showIcon message={t("lan_sync_selection_unmatched")} />}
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
              onChange={(value: number) => void act("interval", () => setLanSyncInterval({ intervalSeconds: value }))}
            />
          </Space>
          {errorAt("interval")}
        </section>

        <LocalOptions t={t} status={status} readFailed={sync.readFailed} sources={props.sources} />

        <section className="lan-sync-session-box">
          <Descriptions size="small" column={1} bordered>
            <Descriptions.Item label={t("lan_sync_last_sync")}>
              {status?.lastSyncAt ? formatClockTime(status.lastSyncAt) : t("lan_sync_never_synced")}
            </Descriptions.Item>
            <Descriptions.Item label={t("lan_sync_sent_total")}>{status?.sentChanges ?? 0}</Descriptions.Item>
            <Descriptions.Item label={t("lan_sync_received_total")}>{status?.receivedChanges ?? 0}</Descriptions.Item>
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
