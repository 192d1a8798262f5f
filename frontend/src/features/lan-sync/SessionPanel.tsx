// The sync session as the status tells it: state, the group's devices, the counts and the
// last exchange, the error that ended a session; starting a group this device hosts (its link
// shown while it runs, to copy or make anew) and stopping it; and joining a group by its link.
import { Alert, Button, Descriptions, Input, Modal, Progress, Segmented, Space, Tag, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import { toast } from "../../feedback/toast";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { formatClockTime } from "../../records";
import {
  getLanSyncStatus,
  joinLanSync,
  readClipboardText,
  startLanSync,
  stopLanSync,
  writeClipboardText,
  type LanSyncStatus,
} from "./api";
import { trackLanAction } from "./lanActions";
import { syncErrorKey } from "./syncErrors";
import { historyProgressLabel, useHostSilent } from "./useLanSyncButton";
import { IncomingFiles } from "./IncomingFiles";
import { LanErrorAlert } from "./LanErrorAlert";
import { ScopeSummary } from "./ScopeSummary";
import { resetReceivedMarkers } from "./receivedMarkers";
import type { SyncStatusHandle } from "./useSyncStatus";

const stateKeys: Record<string, MessageKey> = {
  stopped: "lan_sync_state_stopped",
  connected: "lan_sync_state_connected",
  hosting: "lan_sync_state_hosting",
  disconnected: "lan_sync_state_disconnected",
  error: "lan_sync_state_error",
};
const stateColors: Record<string, string> = { connected: "green", hosting: "blue", disconnected: "orange", error: "red" };

export interface SessionView {
  tag: MessageKey;
  color?: string;
  /** The session alert's sentence: the error's own, the group coming back by itself, or none. */
  alert: "error" | "reforming" | null;
  /** Creating or joining a group is offered. */
  offerNew: boolean;
}

/**
 * What the panel says of the session. The tag follows the title bar (recovery first, then a
 * silent host). While recovery re-forms the group after the host stopped answering, the end is
 * told as that; and no new group is offered while it re-forms: it would split the group coming back.
 */
export function sessionView(status: LanSyncStatus, reforming: boolean, silent: boolean): SessionView {
  const running = status.state === "connected" || status.state === "hosting";
  const tag: Pick<SessionView, "tag" | "color"> = reforming
    ? { tag: "lan_sync_state_recovering", color: "orange" }
    : silent
      ? { tag: "lan_sync_state_host_silent", color: "orange" }
      : { tag: stateKeys[status.state] ?? "lan_sync_state_unavailable", color: stateColors[status.state] };
  // Only a host that stopped answering is what recovery mends; another end keeps its own sentence.
  const lost = !!status.error && syncErrorKey(status.error) === "lan_sync_error_network";
  const alert = !status.error ? null : reforming && !running && lost ? "reforming" : "error";
  return { ...tag, alert, offerNew: !running && !reforming };
}

/** `scope`: the one a group started here gets (the drawer's choice); `sync`: the shared status. */
export function SessionPanel({
  t,
  scope,
  sync,
  onShowScope,
  reforming = false,
}: {
  t: Translator;
  scope: unknown;
  sync: SyncStatusHandle;
  /** Group recovery is bringing the previous group back (as the title bar tells it). */
  reforming?: boolean;
  /** Opens the scope editor (the sync-and-receive tab). */
  onShowScope?: () => void;
}) {
  const { status, take: setStatus, fail } = sync;
  const [link, setLink] = useState("");
  const [joining, setJoining] = useState(false);
  const [mode, setMode] = useState<"create" | "join">("create");
  // Only command answers carry the link; events never do, so it is kept from the answers.
  const [hostLink, setHostLink] = useState<string | null>(null);
  const [hostAction, setHostAction] = useState<"start" | "stop" | null>(null);
  // Kept as they came: the alert shows the sentence, the code goes in its details line.
  const [hostError, setHostError] = useState<unknown>(null);
  // Stays until the link changes or another join begins (a toast went before it was read).
  const [joinError, setJoinError] = useState<unknown>(null);
  const take = useCallback(
    (next: LanSyncStatus) => {
      setStatus(next);
      if (next.invitation) setHostLink(next.invitation);
    },
    [setStatus],
  );
  const hosting = status?.state === "hosting";
  const silent = useHostSilent(status);
  // Hosting begun elsewhere (an invitation from the devices list): the link is asked for once.
  useEffect(() => {
    if (!hosting) setHostLink(null);
    else if (hostLink === null) getLanSyncStatus().then(take, () => undefined);
  }, [hosting, hostLink, take]);

  // `again`: the group is stopped and started anew, under a new link.
  const start = useCallback(
    (again = false) => {
      if (!status) return;
      setHostAction("start");
      setHostError(null);
      resetReceivedMarkers();
      const begin = () => startLanSync({ deviceName: status.deviceName, intervalSeconds: 5, scope });
      trackLanAction("start", () => (again ? stopLanSync().then(take).then(begin) : begin()))
        .then(take, (error) => setHostError(error ?? ""))
        .finally(() => setHostAction(null));
    },
    [scope, status, take],
  );

  const copyLink = useCallback(() => {
    if (!hostLink) return;
    // Marked secret: clipboard managers that honour the hint leave the group's secret alone.
    writeClipboardText({ text: hostLink, secret: true }).then(
      () => toast({ kind: "success", key: "lan-sync-link-copied", text: t("lan_sync_invitation_copied"), durationMs: 2500 }),
      (error) => fail("lan_sync_copy_failed", error),
    );
  }, [fail, hostLink, t]);

  const stop = useCallback(() => {
    if (!status) return;
    const run = () => {
      setHostAction("stop");
      setHostError(null);
      return trackLanAction("stop", () => stopLanSync())
        .then(take, (error) => setHostError(error ?? ""))
        .finally(() => setHostAction(null));
    };
    // Other devices lose the group: asked first; alone the stop is immediate.
    if (status.peers.some((p) => p.id !== status.localPeerId))
      Modal.confirm({ title: t("lan_sync_stop_confirm"), content: t("lan_sync_stop_confirm_hint"), onOk: run });
    else void run();
  }, [status, t, take]);

  const join = useCallback(() => {
    if (!status) return;
    setJoining(true);
    setJoinError(null);
    resetReceivedMarkers();
    trackLanAction("join", () => joinLanSync({ invitation: link.trim(), deviceName: status.deviceName }))
      .then(take, (error) => setJoinError(error ?? ""))
      .finally(() => setJoining(false));
  }, [link, status, take]);

  if (!status) return <Alert type="info" showIcon message={t("lan_sync_state_loading")} />;
  const running = status.state === "connected" || status.state === "hosting";
  const view = sessionView(status, reforming, silent);
  const history = historyProgressLabel(t, status);
  return (
    <div className="lan-session" data-lan-state={status.state} style={{ marginBottom: 16 }}>
      <Space direction="vertical" style={{ width: "100%" }}>
        <Tag className="lan-session-state" data-host-silent={silent ? "true" : "false"} color={view.color}>
          {t(view.tag)}
        </Tag>
        {view.alert && (
          <LanErrorAlert t={t} className="lan-session-error" type="warning" title={t("lan_sync_session_error")} error={status.error}
            sentence={view.alert === "reforming" ? t("lan_sync_session_reforming") : undefined} />
        )}
        <Descriptions size="small" column={1} bordered>
          <Descriptions.Item label={t("lan_sync_members")}>
            {status.peers.length === 0 ? t("lan_sync_members_empty") : status.peers.map((p) => p.name).join(", ")}
          </Descriptions.Item>
          <Descriptions.Item label={t("lan_sync_last_sync")}>
            {status.lastSyncAt ? formatClockTime(status.lastSyncAt) : "—"}
          </Descriptions.Item>
          <Descriptions.Item label={t("lan_sync_sent_total")}>{status.sentChanges}</Descriptions.Item>
          <Descriptions.Item label={t("lan_sync_received_total")}>{status.receivedChanges}</Descriptions.Item>
        </Descriptions>
        {history && status.history && (
          <Progress className="lan-session-history" size="small" format={() => history}
            percent={Math.floor((100 * Math.min(status.history.synced, status.history.total)) / status.history.total)} />
        )}
        {/* What the running group shares (what an invitation hands on), or what a group started
            here will share, with the way to change it. */}
        {(running || (view.offerNew && mode === "create")) && (
          <ScopeSummary
            t={t}
            scope={running && status.scope ? status.scope : scope}
            title={t(running ? "lan_sync_scope" : "lan_sync_scope_next_summary")}
            onChange={onShowScope}
          />
        )}
        <IncomingFiles t={t} status={status} />
        {hosting && (
          <Space direction="vertical" style={{ width: "100%" }}>
            {hostLink && (
              <div className="lan-session-invitation">
                <Typography.Text type="secondary">{t("lan_sync_invitation")}</Typography.Text>
                {/* Wrapped: a link is longer than the drawer is wide. */}
                <Input.TextArea
                  readOnly
                  autoSize
                  value={hostLink}
                  style={{ wordBreak: "break-all" }}
                  onFocus={(event) => event.target.select()}
                />
              </div>
            )}
            <Space wrap>
              {hostLink && (
                <Button className="lan-session-copy" type="primary" onClick={copyLink}>
                  {t("lan_sync_copy_invitation")}
                </Button>
              )}
              <Button
                className="lan-session-reset-link"
                loading={hostAction === "start"}
                onClick={() =>
                  Modal.confirm({ title: t("lan_sync_reset_confirm"), content: t("lan_sync_reset_link_hint"), onOk: () => start(true) })
                }
              >
                {t("lan_sync_reset_invitation")}
              </Button>
              <Button className="lan-session-stop" danger loading={hostAction === "stop"} onClick={stop}>
                {t("lan_sync_stop_group")}
              </Button>
            </Space>
          </Space>
        )}
        {view.offerNew && (
          <Segmented
            className="lan-session-mode"
            value={mode}
            onChange={(value) => setMode(value as "create" | "join")}
            options={[
              { value: "create", label: t("lan_sync_mode_create") },
              { value: "join", label: t("lan_sync_mode_join") },
            ]}
          />
        )}
        {view.offerNew && mode === "create" && (
          <Button className="lan-session-start" type="primary" loading={hostAction === "start"} onClick={() => start()}>
            {t("lan_sync_create_group")}
          </Button>
        )}
        {hostError !== null && <LanErrorAlert t={t} className="lan-session-action-error" error={hostError} />}
        {view.offerNew && mode === "join" && (
          <Space.Compact style={{ width: "100%" }}>
            <Input
              className="lan-session-link"
              value={link}
              placeholder={t("lan_sync_invitation_placeholder")}
              onChange={(event) => {
                setLink(event.target.value);
                setJoinError(null);
              }}
            />
            <Button
              className="lan-session-paste"
              onClick={() =>
                void readClipboardText().then(
                  (text) => (text && text.trim() ? setLink(text.slice(0, 16384)) : Modal.info({ title: t("lan_sync_clipboard_empty") })),
                  (error) => fail("lan_sync_clipboard_empty", error),
                )
              }
            >
              {t("lan_sync_paste_invitation")}
            </Button>
            <Button className="lan-session-join" type="primary" loading={joining} disabled={!link.trim()} onClick={join}>
              {t("lan_sync_join_group")}
            </Button>
          </Space.Compact>
        )}
        {view.offerNew && mode === "join" && joinError !== null && (
          <LanErrorAlert t={t} className="lan-session-join-error" title={t("lan_sync_error_invite_join")} error={joinError} />
        )}
      </Space>
    </div>
  );
}
