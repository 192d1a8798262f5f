// The result tab's header for a history record: its number, time and prompt, its position in the
// list with previous/next, revising its text, and one chip per stored version (non-current ones
// can be shown or deleted).
import { Button, Popconfirm, Tag } from "antd";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { getHistoryRecord, recogniseRecords, updateWorkspace, useWorkspace } from "../../recognition";
import { formatRecordTime } from "../../records";
import { navigateOpened, neighbourId, replaceOpenedRecord, useOpenedConcealment, useOpenedHistory } from "../../recognition/historyResult";
import { deleteHistoryVersion } from "./api";
import { annotateRecord } from "../annotation";

interface Version {
  id: string;
  result?: string;
  promptName?: string;
  engine?: string;
  timestamp?: number;
}

export const MANUAL_VERSION_PREFIX = "manual-edit:";

/** What the header says produced a version: a manual revision, the built-in engine, or the prompt. */
export function provenanceKey(version: { id?: string; engine?: string; promptName?: string }): "manual" | "local" | "prompt" {
  if (version.id?.startsWith(MANUAL_VERSION_PREFIX)) return "manual";
  if (version.engine === "local") return "local";
  return "prompt";
}

export function HistoryRecordHeader(props: { t: Translator }) {
  const { t } = props;
  const opened = useOpenedHistory();
  const w = useWorkspace();
  const [versions, setVersions] = useState<Version[] | null>(null);
  const [shownVersion, setShownVersion] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gen = useRef(0);
  const record = opened?.record ?? null;
  const rowVersion = record?.rowVersion;
  // A concealed record's text is neither edited nor shown by version.
  const { concealed } = useOpenedConcealment(w.lastRecord?.id);

  useEffect(() => {
    if (!record) return;
    const mine = ++gen.current;
    setShownVersion(null);
    getHistoryRecord({ recordId: record.id }).then(
      (full) => {
        if (mine !== gen.current || !full || typeof full !== "object") return;
        const list = full.versions;
        setVersions(Array.isArray(list) ? list : []);
      },
      (error) => mine === gen.current && toast({ kind: "error", text: `${t("history_versions_load_failed")} ${errorText(error)}` }),
    );
  }, [record?.id, rowVersion, record?.versionCount, t]); // eslint-disable-line react-hooks/exhaustive-deps

  // The header belongs to the record the result tab shows.
  if (!opened || !record || w.lastRecord?.id !== record.id) return null;
  const position = opened.order.indexOf(record.id);
  const current = versions && versions.length > 0 ? versions[versions.length - 1] : null;
  const latest = current ?? { id: record.latestVersionId, engine: record.engine, promptName: record.promptName };
  const provenance = provenanceKey(latest);
  const prompt = provenance === "manual" ? t("ocr_text_manual") : provenance === "local" ? t("history_engine_local") : record.promptName ?? "";

  const showVersion = (v: Version) => {
    setShownVersion(v.id === current?.id ? null : v.id);
    updateWorkspace({ resultText: v.result ?? "" });
  };

  const deleteVersion = async (v: Version) => {
    setBusy(true);
    try {
      const updated = await deleteHistoryVersion({ recordId: record.id, versionId: v.id });
      if (updated && typeof updated === "object") {
        replaceOpenedRecord(updated);
        window.dispatchEvent(new CustomEvent("tessmark:history-data-changed", { detail: { upserted: [updated], removedIds: [] } }));
      }
      setVersions((list) => (list ? list.filter((x) => x.id !== v.id) : list));
      if (shownVersion === v.id) setShownVersion(null);
      toast({ kind: "success", text: t("version_deleted") });
    } catch (error) {
      toast({ kind: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="history-record-header" aria-label={t("history_result_record")}>
      <span className="history-record-title">{t("history_record_number", opened.displayIndex ?? "")}</span>
      <span>{formatRecordTime(record.timestamp, t)}</span>
      {prompt && <Tag>{prompt}</Tag>}
      <span className="history-record-nav" role="navigation" aria-label={t("history_result_navigation")}>
        <Button size="small" disabled={!neighbourId(opened, -1)} onClick={() => navigateOpened(-1)}>{t("history_nav_prev")}</Button>
        {position >= 0 && <span className="history-record-position">{position + 1} / {opened.total}</span>}
        <Button size="small" disabled={!neighbourId(opened, 1)} onClick={() => navigateOpened(1)}>{t("history_nav_next")}</Button>
      </span>
      <Button
        size="small"
        disabled={concealed}
        onClick={() => window.dispatchEvent(new CustomEvent("tessmark:ocr-text-edit-request", { detail: { recordId: record.id, versionId: shownVersion ?? undefined } }))}
      >
        {t("history_menu_edit_text")}
      </Button>
      {typeof record.imageAssetFilePk === "number" && (
        <Button size="small" data-action="annotate" disabled={concealed} onClick={() => void annotateRecord(record).catch((error) => toast({ kind: "error", text: errorText(error) }))}>
          {t("annotate_open")}
        </Button>
      )}
      {(record.imagePath || typeof record.imageAssetFilePk === "number") && (
        <Button size="small" data-action="recognize-again" onClick={() => void recogniseRecords([record], false)}>
          {t("history_recognize_again")}
        </Button>
      )}
      {versions && versions.length > 1 && !concealed && (
        <span className="history-record-versions" aria-label={t("history_result_versions")}>
          {versions.map((v, i) => {
            const isCurrent = v.id === current?.id;
            const chip = (
              <Tag.CheckableTag key={v.id} checked={shownVersion ? shownVersion === v.id : isCurrent} onChange={() => showVersion(v)}>
                v{i + 1}{isCurrent ? ` · ${t("version_current")}` : ""}
              </Tag.CheckableTag>
            );
            if (isCurrent) return chip;
            return (
              <span key={v.id} className="history-version-chip">
                {chip}
                <Popconfirm title={t("version_delete_confirm")} onConfirm={() => void deleteVersion(v)} okButtonProps={{ danger: true }}>
                  <Button size="small" type="text" disabled={busy} aria-label={t("history_result_delete_version")}>×</Button>
                </Popconfirm>
              </span>
            );
          })}
        </span>
      )}
    </div>
  );
}
