// Files other devices send here, while they arrive and once saved: who sent each, how far it
// is, and for a saved one the way to its folder.
import { Button, Progress, Tag, Typography } from "antd";
import { openFolder } from "../../desktop/api";
import { toast } from "../../feedback/toast";
import type { Translator } from "../../i18n/catalogue";
import { parentFolder } from "../../records";
import type { LanIncomingFile, LanSyncStatus } from "./api";
import { syncErrorText } from "./syncErrors";
import "./devices.css";

const { Text } = Typography;

function stateOf(t: Translator, file: LanIncomingFile): { text: string; color?: string } {
  switch (file.phase) {
    case "received":
      return { text: t("lan_sync_incoming_received"), color: "success" };
    case "paused":
      return { text: t("lan_transfer_state_paused"), color: "warning" };
    case "saving":
      return { text: t("lan_sync_incoming_saving"), color: "processing" };
    case "failed":
      return { text: syncErrorText(t, file.error ?? ""), color: "error" };
    default:
      return { text: t("lan_transfer_state_receiving"), color: "processing" };
  }
}

export function IncomingFiles({ t, status }: { t: Translator; status: LanSyncStatus | null }) {
  const files = status?.incomingFiles ?? [];
  if (files.length === 0) return null;
  return (
    <div className="lan-incoming-files" data-testid="lan-incoming-files">
      <Text strong>{t("lan_sync_incoming_files")}</Text>
      {files.map((file) => {
        const state = stateOf(t, file);
        const percent = file.size ? Math.min(100, Math.floor((file.bytes / file.size) * 100)) : 100;
        return (
          <div key={`${file.peerId}:${file.sequence}:${file.name}`} className="lan-incoming-file" data-phase={file.phase}>
            <div className="lan-incoming-head">
              <Text ellipsis className="lan-incoming-name" title={file.name}>{file.name}</Text>
              <Tag color={state.color}>{state.text}</Tag>
            </div>
            <Text type="secondary">{t("lan_sync_incoming_from", file.peerName ?? file.peerId.slice(0, 6))}</Text>
            {file.phase !== "received" && file.phase !== "failed" && <Progress size="small" style={{ width: "100%" }} percent={percent} status={file.phase === "paused" ? "normal" : "active"} />}
            {file.phase === "received" && file.path && (
              <Button
                size="small"
                className="lan-incoming-reveal"
                onClick={() =>
                  void openFolder({ path: parentFolder(file.path!) }).catch(() => toast({ kind: "error", text: t("lan_sync_incoming_reveal_failed") }))
                }
              >
                {t("lan_sync_incoming_show_in_folder")}
              </Button>
            )}
          </div>
        );
      })}
    </div>
  );
}
