// A record's time on a card or row: its own time, which a restore from the archive does not
// change (a restored record says so, and its tooltip names both times), else "time not recorded".
import { Tooltip } from "antd";
import type { Translator } from "../i18n/catalogue";
import { formatRecordTime, recordCreatedAt } from "./listRules";

export function RecordTime(props: { t: Translator; record: object; className: string }) {
  const { t } = props;
  const record = props.record as Record<string, unknown>;
  const created = recordCreatedAt(record);
  const restored = typeof record.restoredAt === "number" && record.restoredAt > 0 ? record.restoredAt : null;
  const shown = formatRecordTime(created) ?? t("record_time_unknown");
  if (restored === null) return <span className={props.className}>{shown}</span>;
  return (
    <Tooltip title={`${t("record_created_at", shown)}\n${t("record_restored_at", formatRecordTime(restored) ?? "")}`}>
      <span className={props.className}>
        {shown} · {t("record_restored")}
      </span>
    </Tooltip>
  );
}
