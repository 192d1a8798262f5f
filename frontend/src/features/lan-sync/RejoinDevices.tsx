// The previous group's members in the recovery row, each with a rejoin through that device
// (`rejoin_lan_group` names it, so it is asked first and must still belong to the group).
import { Alert, Button, Tag, Typography } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { rejoinGroup, type LanDevice } from "./api";
import type { Discovery } from "./useDiscovery";

const { Text } = Typography;

export function RejoinDevices({
  t,
  devices,
  ready,
  discovery,
}: {
  t: Translator;
  devices: LanDevice[];
  ready: boolean;
  discovery: Pick<Discovery, "busy" | "errors" | "run">;
}) {
  const { busy, errors, run } = discovery;
  const members = devices.filter((d) => d.previousGroupMember && !d.sameSession);
  if (members.length === 0) return null;
  return (
    <div className="lan-rejoin-devices" data-testid="lan-rejoin-devices">
      {members.map((d) => {
        const name = d.name || t("lan_sync_unnamed_device");
        const action = `rejoin:${d.id}`;
        return (
          <div key={d.id} className="lan-rejoin-device" data-testid="lan-rejoin-device" data-device-id={d.id}>
            <div className="lan-row">
              <Text ellipsis className="lan-rejoin-name">
                {name} · {d.id.slice(0, 6)}
              </Text>
              {!d.online ? (
                <Tag>{t("lan_sync_device_offline")}</Tag>
              ) : (
                d.availability === "incompatible" && <Tag>{t("lan_sync_device_incompatible")}</Tag>
              )}
              <Button
                size="small"
                disabled={!ready || !d.canRejoin}
                loading={busy === action}
                aria-label={t("lan_sync_rejoin_device_label", name)}
                onClick={() => void run(action, () => rejoinGroup({ deviceId: d.id }))}
              >
                {t("lan_sync_rejoin_device")}
              </Button>
            </div>
            {errors[action] && <Alert type="error" showIcon message={errors[action]} />}
          </div>
        );
      })}
    </div>
  );
}
