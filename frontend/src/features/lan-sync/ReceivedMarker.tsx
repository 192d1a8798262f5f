// The "received" mark of a record that LAN sync created in the current sync session.
import { Tag } from "antd";
import type { Translator } from "../../i18n/catalogue";
import type { RecordKind } from "../../records";
import { useNewlyReceived, type ReceivedKind } from "./receivedMarkers";

export function ReceivedMarker(props: { t: Translator; kind: ReceivedKind | RecordKind; id: string | null | undefined }) {
  const received = useNewlyReceived(props.kind, props.id);
  if (!received) return null;
  return (
    <Tag color="cyan" className="received-marker" data-received-marker="">
      {props.t("lan_sync_received")}
    </Tag>
  );
}
