// A record's time on a card or row: the restore time for a record restored from the archive (its
// tooltip names both times), else the creation time, else "time not recorded".
import { Tooltip } from "antd";
import type { Translator } from "../i18n/catalogue";
import { formatRecordTime, recordCreatedAt } from "./listRules";

export function RecordTime(props: { t: Translator; record: object; className: string }) {
  const { t } = props;
  const record = props.record as Record<string, unknown>;
  const created = recordCreatedAt(record);
  const restored = typeof record.restoredAt === "number" && record.restoredAt > 0 ? record.restoredAt : null;
  const shown = formatRecordTime(restored ?? created);
  if (restored === null) return <span className={props.className}>{shown ?? t("record_time_unknown")}</span>;
  return (
    <Tooltip title={`${t("record_created_at", formatRecordTime(created) ?? t("record_time_unknown"))}\n${t("record_restored_at", shown ?? "")}`}>
      <span className={props.className}>
        {shown} · {t("record_restored")}
      </span>
    </Tooltip>
  );
}
