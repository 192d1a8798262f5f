// The LAN drawer's devices tab: network access, incoming invitations with their code,
// the devices on the network with invite / cancel / dismiss, remembered devices, the
// automatic connection switches, this device's name and id (joining by a pasted link is the
// session panel's).
import { Alert, Button, Checkbox, Input, List, Modal, Space, Switch, Tag, Typography } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import {
  answerInvitation,
  cancelInvitation,
  defaultScope,
  defaultSelection,
  dismissDevice,
  forgetDevice,
  forgetGroup,
  getLanSyncStatus,
  inviteDevice,
  isActivePhase,
  refreshDiscovery,
  rejoinGroup,
  renameDevice,
  resetIdentity,
  setAutoConnect,
  setAutoRepair,
  setLanSyncEnabled,
  type LanDevice,
  type LanInvitationView,
} from "./api";
import { LanErrorAlert } from "./LanErrorAlert";
import { resetReceivedMarkers } from "./receivedMarkers";
import { syncErrorText } from "./syncErrors";
import { sendingMode } from "./scope";
import type { Discovery } from "./useDiscovery";
import "./devices.css";
import { RejoinDevices } from "./RejoinDevices";
import { ScopeSummary } from "./ScopeSummary";

const { Text } = Typography;

function secondsLeft(expiresAt: number, now: number): number {
  return Math.min(60, Math.max(0, Math.ceil((expiresAt - now) / 1000)));
}

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

// What group recovery is doing, as the drawer names it; nothing while it is idle.
function repairStateLabel(t: Translator, state: string): { text: string; color: string } | null {
  switch (state) {
    case "recovering":
      return { text: t("lan_sync_state_recovering"), color: "orange" };
    case "waiting":
      return { text: t("lan_sync_state_waiting"), color: "blue" };
    case "connected":
      return { text: t("lan_sync_state_connected"), color: "green" };
    default:
      return null;
  }
}

function platformLabel(t: Translator, platform: string): string {
  switch (platform) {
    case "windows":
      return t("lan_sync_platform_windows");
    case "macos":
      return t("lan_sync_platform_macos");
    case "android":
      return t("lan_sync_platform_android");
    case "linux":
      return t("lan_sync_platform_linux");
    default:
      return t("app_title");
  }
}

// `incoming`: the outcome as the invited user reads it (they declined, it expired on them).
function phaseLabel(t: Translator, phase: string, incoming = false): string {
  if (incoming && (phase === "declined" || phase === "expired")) return t(`lan_sync_request_${phase}_self`);
  const known = ["sending", "pending", "accepted", "connecting", "connected", "declined", "expired", "cancelled", "failed", "interrupted"];
  return known.includes(phase) ? t(`lan_sync_request_${phase}` as Parameters<Translator>[0]) : phase;
}

interface CodeCheckProps {
  t: Translator;
  code: string | null;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

function CodeCheck({ t, code, checked, onChange, disabled }: CodeCheckProps) {
  return (
    <div className="lan-code">
      <Text type="secondary">{t("lan_sync_pairing_code")}</Text>
      <span className="lan-code-digits" data-testid="pairing-code">
        {code ?? "······"}
      </span>
      <Checkbox checked={checked} disabled={disabled || !code} onChange={(e) => onChange(e.target.checked)}>
        {t("lan_sync_code_confirmed")}
      </Checkbox>
    </div>
  );
}

export function DevicesTab({
  t,
  scope = defaultScope,
  selection = defaultSelection,
  connected = false,
  running = false,
  hostLost = false,
  discovery,
}: {
  t: Translator;
  /** The discovery status and actions, read by the drawer (the session panel reads it too). */
  discovery: Discovery;
  scope?: unknown;
  selection?: unknown;
  /** A member of another device's group: adding devices is the host's. */
  connected?: boolean;
  /** This device hosts or is in a group now: rejoining has nothing to bring back. */
  running?: boolean;
  /** This device's host stopped answering: the group is not "connected" whatever recovery last saw. */
  hostLost?: boolean;
}) {
  const errorText = useMemo(() => (error: unknown) => syncErrorText(t, error), [t]);
  const { status, readFailed, busy, errors, run } = discovery;
  const now = useNow();
  const [ticks, setTicks] = useState<Record<string, boolean>>({});
  const [hiddenOutcomes, setHiddenOutcomes] = useState<ReadonlySet<string>>(new Set());
  const [deviceName, setDeviceName] = useState("");
  const [savedName, setSavedName] = useState("");
  const switchedOnce = useRef(false);

  // This device's name as the sync status shows it; the product name until it answers.
  useEffect(() => {
    let live = true;
    getLanSyncStatus()
      .then((s) => {
        if (live && s?.deviceName) {
          setDeviceName(s.deviceName);
          setSavedName(s.deviceName);
        }
      })
      .catch(() => {
        if (live) setDeviceName((name) => name || t("app_title"));
      });
    return () => {
      live = false;
    };
  }, [t]);

  // Network access never chosen: the first open switches it on once.
  useEffect(() => {
    if (!status || switchedOnce.current) return;
    if (status.state === "disabled" && !status.activationConfigured) {
      switchedOnce.current = true;
      void run("network-enable", () => setLanSyncEnabled({ enabled: true, onlyIfUnset: true }));
    }
  }, [status, run]);

  if (!status) {
    return <div className="lan-devices">{readFailed ? <Alert type="error" message={t("lan_sync_read_failed")} /> : <Text>{t("lan_sync_state_loading")}</Text>}</div>;
  }

  const ready = status.state === "ready";
  const incoming = status.invitations.filter((i) => i.direction === "incoming");
  const activeIncoming = incoming.filter((i) => isActivePhase(i.phase));
  // The three most recent that ended without a session.
  const endedIncoming = incoming
    .filter((i) => !isActivePhase(i.phase) && i.phase !== "connected")
    .sort((a, b) => b.expiresAt - a.expiresAt)
    .slice(0, 3);
  const outgoingFor = (deviceId: string) =>
    status.invitations.find((i) => i.direction === "outgoing" && i.deviceId === deviceId && isActivePhase(i.phase));
  // The outcome of the newest ended invitation to a device, until a new search hides it.
  const endedOutgoingFor = (deviceId: string) =>
    status.invitations
      .filter((i) => i.direction === "outgoing" && i.deviceId === deviceId && !isActivePhase(i.phase) && i.phase !== "connected")
      .filter((i) => !hiddenOutcomes.has(i.id))
      .sort((a, b) => b.expiresAt - a.expiresAt)[0];
  const shownDevices = status.devices.filter((d) => !d.sameSession);
  // Recovery looks again every 2 s: a "connected" it saw before this device's session ended
  // is not shown beside that end.
  const repair = repairStateLabel(t, hostLost ? "recovering" : status.repairState === "connected" && !running ? "idle" : status.repairState);
  const name = deviceName.trim();

  const toggleNetwork = (on: boolean) => {
    if (on) void run("network-enable", () => setLanSyncEnabled({ enabled: true }));
    else
      Modal.confirm({
        title: t("lan_sync_network_disable_confirm"),
        onOk: () => void run("network-disable", () => setLanSyncEnabled({ enabled: false })),
      });
  };

  const answer = (inv: LanInvitationView, accept: boolean) =>
    run(`answer:${inv.id}`, () => {
      // Accepting begins another session: what the last one marked is not new there.
      if (accept) resetReceivedMarkers();
      return answerInvitation({
        id: inv.id,
        accept,
        revision: inv.revision,
        pairingCode: accept ? (inv.pairingCode ?? "") : "",
        ...(accept ? { localSending: selection } : {}),
      });
    }).then((ok) => {
      if (!ok) setTicks((x) => ({ ...x, [inv.id]: false }));
    });

  const confirmOutgoing = (inv: LanInvitationView) =>
    run(`answer:${inv.id}`, () =>
      answerInvitation({ id: inv.id, accept: true, revision: inv.revision, pairingCode: inv.pairingCode ?? "" }),
    );

  const incomingCard = (inv: LanInvitationView) => {
    const left = secondsLeft(inv.expiresAt, now);
    const expired = left === 0;
    return (
      <div key={inv.id} className="lan-card" data-testid="incoming-invitation">
        <Text strong>{t("lan_sync_invited_by", inv.deviceName)}</Text>
        <Text type={expired ? "danger" : "secondary"}>{expired ? t("lan_sync_request_expired") : t("lan_sync_request_expires", String(left))}</Text>
        {inv.members.length > 0 && (
          <Text type="secondary">
            {t("lan_sync_request_members", inv.members.map((m) => m.name).join(t("list_separator")))}
          </Text>
        )}
        <ScopeSummary t={t} scope={inv.scope} title={t("lan_sync_scope_join_summary")} changeLater={t("lan_sync_scope_change_after_join")} />
        <Text type="secondary">{t(`lan_sync_request_send_${sendingMode(selection as Parameters<typeof sendingMode>[0])}`)}</Text>
        <CodeCheck t={t} code={inv.pairingCode} checked={!!ticks[inv.id]} disabled={expired} onChange={(c) => setTicks((x) => ({ ...x, [inv.id]: c }))} />
        <Space wrap>
          <Button disabled={expired || inv.phase !== "pending"} loading={busy === `answer:${inv.id}`} onClick={() => void answer(inv, false)}>
            {t("lan_sync_reject")}
          </Button>
          <Button type="primary" disabled={expired || inv.phase !== "pending" || !ticks[inv.id]} loading={busy === `answer:${inv.id}`} onClick={() => void answer(inv, true)}>
            {t("lan_sync_accept")}
          </Button>
        </Space>
        {inv.phase !== "pending" && <Tag>{phaseLabel(t, inv.phase, true)}</Tag>}
        {errors[`answer:${inv.id}`] && <Alert type="error" showIcon message={errors[`answer:${inv.id}`]} />}
      </div>
    );
  };

  const deviceRow = (d: LanDevice) => {
    const out = outgoingFor(d.id);
    const ended = out ? undefined : endedOutgoingFor(d.id);
    const state = out
      ? phaseLabel(t, out.phase)
      : ended && d.online
        ? phaseLabel(t, ended.phase)
      : !d.online
        ? t("lan_sync_device_offline")
        : d.availability === "busy"
          ? t("lan_sync_device_busy")
          : d.availability === "incompatible"
            ? t("lan_sync_device_incompatible")
            : t("lan_sync_device_available");
    const hasInvitations = status.invitations.some((i) => i.deviceId === d.id && isActivePhase(i.phase));
    const invitedBefore = status.invitations.some((i) => i.direction === "outgoing" && i.deviceId === d.id);
    return (
      <List.Item key={d.id} data-testid="lan-device" data-device-id={d.id}>
        <div className="lan-device">
          <div className="lan-device-head">
            <Text strong ellipsis>
              {d.name || t("lan_sync_unnamed_device")}
            </Text>
            <Text type="secondary">
              {platformLabel(t, d.platform)} · {d.id.slice(0, 6)}
            </Text>
            <Tag data-testid="lan-device-state">{state}</Tag>
          </div>
          {out && (
            <>
              <CodeCheck t={t} code={out.pairingCode} checked={out.confirmed || !!ticks[out.id]} disabled={out.confirmed} onChange={(c) => setTicks((x) => ({ ...x, [out.id]: c }))} />
              <Text type="secondary">{t("lan_sync_request_expires", String(secondsLeft(out.expiresAt, now)))}</Text>
            </>
          )}
          <Space wrap>
            {out && !out.confirmed && (
              <Button type="primary" disabled={!ticks[out.id] || !out.pairingCode} loading={busy === `answer:${out.id}`} onClick={() => void confirmOutgoing(out)}>
                {t("lan_sync_confirm_code")}
              </Button>
            )}
            {out && (
              <Button loading={busy === `cancel:${out.id}`} onClick={() => void run(`cancel:${out.id}`, () => cancelInvitation({ id: out.id }))}>
                {t("lan_sync_cancel_request")}
              </Button>
            )}
            {!out && d.online && d.availability === "available" && (
              <Button
                type="primary"
                disabled={!name}
                loading={busy === `invite:${d.id}`}
                onClick={() => void run(`invite:${d.id}`, () => inviteDevice({ deviceId: d.id, deviceName: name, scope }))}
              >
                {invitedBefore ? t("lan_sync_invite_again") : t("lan_sync_invite_device")}
              </Button>
            )}
            {!d.online && !hasInvitations && (
              <Button loading={busy === `dismiss:${d.id}`} onClick={() => void run(`dismiss:${d.id}`, () => dismissDevice({ deviceId: d.id }))}>
                {t("lan_sync_dismiss_device")}
              </Button>
            )}
          </Space>
          {(errors[`invite:${d.id}`] || (out && (errors[`cancel:${out.id}`] || errors[`answer:${out.id}`]))) && (
            <Alert type="error" showIcon message={errors[`invite:${d.id}`] ?? (out && (errors[`cancel:${out.id}`] ?? errors[`answer:${out.id}`]))} />
          )}
        </div>
      </List.Item>
    );
  };

  return (
    <div className="lan-devices" data-testid="lan-devices">
      <div className="lan-row">
        <Text strong>{t("lan_sync_network_enable")}</Text>
        <Switch
          checked={status.enabled}
          loading={busy === "network-enable" || busy === "network-disable"}
          onChange={toggleNetwork}
          data-testid="lan-network-switch"
        />
      </div>
      {(errors["network-enable"] || errors["network-disable"]) && <Alert type="error" showIcon message={errors["network-enable"] ?? errors["network-disable"]} />}
      {status.state === "error" && status.error && <LanErrorAlert t={t} type="warning" error={status.error} />}
      {readFailed && <Alert type="error" message={t("lan_sync_read_failed")} />}
      {(status.unpairedBy ?? []).map((p) => (
        <Alert
          key={p.id}
          type="warning"
          showIcon
          data-testid="lan-unpaired-by"
          message={t("lan_sync_unpaired_by", p.name || t("lan_sync_unnamed_device"))}
          description={t("lan_sync_unpaired_by_hint")}
        />
      ))}

      {activeIncoming.length > 0 && (
        <section>
          <Text strong>{t("lan_sync_incoming_title")}</Text>
          {activeIncoming.map(incomingCard)}
        </section>
      )}
      {endedIncoming.length > 0 && (
        <section>
          <Text type="secondary">{t("lan_sync_recent_requests")}</Text>
          {endedIncoming.map((i) => (
            <div key={i.id} className="lan-ended">
              <Text>{i.deviceName}</Text> <Tag>{phaseLabel(t, i.phase, true)}</Tag>
            </div>
          ))}
        </section>
      )}

      {!connected && (
        <section>
          <div className="lan-row">
            <Text strong>{t("lan_sync_add_devices")}</Text>
            <Button size="small" disabled={!ready} loading={busy === "refresh"} onClick={() => {
              // Outcomes seen so far are hidden once the new search runs.
              setHiddenOutcomes(new Set(status.invitations.filter((i) => i.direction === "outgoing" && !isActivePhase(i.phase)).map((i) => i.id)));
              void run("refresh", () => refreshDiscovery());
            }}>
              {t("lan_sync_refresh_devices")}
            </Button>
          </div>
          {errors.refresh && <Alert type="error" showIcon message={errors.refresh} />}
          {ready && status.error && <LanErrorAlert t={t} type="warning" error={status.error} />}
          {ready && status.rememberedDevices.length === 0 && shownDevices.length === 0 && (
            <ol className="lan-steps">
              <li>{t("lan_sync_connection_step_open")}</li>
              <li>{t("lan_sync_connection_step_invite")}</li>
              <li>{t("lan_sync_connection_step_confirm")}</li>
            </ol>
          )}
          {status.state === "starting" && <Text type="secondary">{t("lan_sync_searching")}</Text>}
          {ready && shownDevices.length === 0 && <Text type="secondary">{t("lan_sync_no_devices")}</Text>}
          {shownDevices.length > 0 && <List size="small" dataSource={shownDevices} renderItem={deviceRow} />}
        </section>
      )}

      <section>
        <Text strong>{t("lan_sync_auto_connection")}</Text>
        <div className="lan-row">
          <Text>{t("lan_sync_auto_connect")}</Text>
          <Switch
            checked={status.autoConnect}
            disabled={!ready || !status.autoConnectAvailable}
            loading={busy === "auto-connect"}
            onChange={(on) => void run("auto-connect", () => setAutoConnect({ enabled: on }))}
          />
        </div>
        <div className="lan-row">
          <Text>{t("lan_sync_auto_repair")}</Text>
          <Switch
            checked={status.autoRepair}
            disabled={!ready || !status.autoConnectAvailable}
            loading={busy === "auto-repair"}
            onChange={(on) => void run("auto-repair", () => setAutoRepair({ enabled: on }))}
          />
        </div>
        {/* In a group again, an earlier automatic attempt's failure is over, though the last discovery read still has it. */}
        {(errors["auto-connect"] || errors["auto-repair"] || (status.autoConnectError && !running)) && (
          <Alert type="error" showIcon message={errors["auto-connect"] ?? errors["auto-repair"] ?? errorText(status.autoConnectError)} />
        )}
        {repair && (
          <div className="lan-row" data-testid="lan-repair-state">
            <Text>{t("lan_sync_group_connection")}</Text>
            <Tag color={repair.color}>{repair.text}</Tag>
          </div>
        )}
        {/* Not beside a group this device is in again: that attempt's error is over. */}
        {status.repairError && status.repairState === "recovering" && (!running || hostLost) && (
          <LanErrorAlert t={t} type="warning" error={status.repairError} />
        )}
        {status.hasPreviousGroup && !running && <RejoinDevices t={t} devices={status.devices} ready={ready} discovery={{ busy, errors, run }} />}
        {status.hasPreviousGroup && !running && (
          <Button
            disabled={!ready}
            loading={busy === "rejoin:group"}
            onClick={() => void run("rejoin:group", () => rejoinGroup({ deviceId: null }))}
            data-testid="lan-rejoin"
          >
            {t("lan_sync_rejoin_group")}
          </Button>
        )}
        {errors["rejoin:group"] && <Alert type="error" showIcon message={errors["rejoin:group"]} />}
      </section>

      <section>
        <Text strong>{t("lan_sync_remembered_devices")}</Text>
        {status.rememberedDevices.length === 0 ? (
          <Text type="secondary">{t("lan_sync_remembered_empty")}</Text>
        ) : (
          <List
            size="small"
            dataSource={status.rememberedDevices}
            renderItem={(p) => {
              const sameName = status.rememberedDevices.filter((o) => o.name === p.name).length > 1;
              return (
                <List.Item
                  key={p.id}
                  actions={[
                    <Button
                      key="forget"
                      size="small"
                      danger
                      disabled={!ready}
                      loading={busy === `forget:${p.id}`}
                      onClick={() =>
                        Modal.confirm({
                          title: t("lan_sync_forget_device_confirm", p.name),
                          content: t("lan_sync_forget_device_hint"),
                          okButtonProps: { danger: true },
                          onOk: () => void run(`forget:${p.id}`, () => forgetDevice({ deviceId: p.id })),
                        })
                      }
                    >
                      {t("lan_sync_forget_device")}
                    </Button>,
                  ]}
                >
                  <Text>
                    {p.name}
                    {sameName ? ` · ${p.id.slice(0, 6)}` : ""}
                  </Text>
                </List.Item>
              );
            }}
          />
        )}
        {Object.entries(errors).find(([k, v]) => k.startsWith("forget:") && v) && (
          <Alert type="error" showIcon message={Object.entries(errors).find(([k, v]) => k.startsWith("forget:") && v)?.[1]} />
        )}
        {/* Nothing to leave without a group, running or remembered. */}
        {(status.hasPreviousGroup || running) && (
          <Button
            danger
            disabled={!ready}
            loading={busy === "forget-group"}
            data-testid="lan-forget-group"
            onClick={() =>
              Modal.confirm({
                title: t("lan_sync_forget_group_confirm"),
                content: t("lan_sync_forget_group_hint"),
                okButtonProps: { danger: true },
                onOk: () => void run("forget-group", () => forgetGroup()),
              })
            }
          >
            {t("lan_sync_forget_group")}
          </Button>
        )}
        {errors["forget-group"] && <Alert type="error" showIcon message={errors["forget-group"]} />}
      </section>

      <section>
        <Text strong>{t("lan_sync_device_name")}</Text>
        <Space.Compact className="lan-name">
          <Input
            value={deviceName}
            maxLength={64}
            status={name ? undefined : "error"}
            placeholder={t("lan_sync_device_name_placeholder")}
            onChange={(e) => setDeviceName(e.target.value)}
            data-testid="lan-device-name"
          />
          <Button
            disabled={!name || name === savedName}
            loading={busy === "rename"}
            onClick={() =>
              void run("rename", () => renameDevice({ deviceName: name })).then((ok) => {
                if (ok) setSavedName(name);
              })
            }
          >
            {t("lan_sync_save_name")}
          </Button>
        </Space.Compact>
        {!name && <Text type="danger">{t("lan_sync_name_required")}</Text>}
        {errors.rename && <Alert type="error" showIcon message={errors.rename} />}
      </section>

      <section>
        <Text strong>{t("lan_sync_advanced_management")}</Text>
        <div className="lan-row" data-testid="lan-device-id">
          <Text type="secondary">{t("lan_sync_device_identity")}</Text>
          <Text type="secondary" copyable={status.deviceId ? { text: status.deviceId } : false}>
            {status.deviceId ?? "—"}
          </Text>
        </div>
        <Button
          danger
          loading={busy === "reset-identity"}
          onClick={() =>
            Modal.confirm({
              title: t("lan_sync_reset_identity_confirm"),
              content: t("lan_sync_reset_identity_hint"),
              okButtonProps: { danger: true },
              onOk: () => void run("reset-identity", () => resetIdentity()),
            })
          }
        >
          {t("lan_sync_reset_identity")}
        </Button>
        {errors["reset-identity"] && <Alert type="error" showIcon message={errors["reset-identity"]} />}
      </section>
    </div>
  );
}
