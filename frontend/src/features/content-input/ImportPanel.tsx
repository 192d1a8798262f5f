// The progress and result of an image import: the count while saving, then the summary with
// retry, continue, view and close; failed files are listed with their reason.
import { Alert, Button, Progress, Space } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { cancelImport, closeImport, resumeCancelled, retryFailed, useImageImport, viewImportedRecords } from "./imageImport";

export function ImportPanel({ t }: { t: Translator }) {
  const s = useImageImport();
  const count = (status: string) => s.items.filter((i) => i.status === status).length;
  const processed = count("done") + count("failed");
  const failed = s.items.filter((i) => i.status === "failed");
  return (
    <div className="image-import-panel" role="status" aria-label={t("image_import_title")}>
      {s.running ? (
        <>
          <div>{t("image_import_progress", processed, s.items.length)}</div>
          <Progress percent={Math.round((processed / Math.max(1, s.items.length)) * 100)} size="small" showInfo={false} />
          <Button size="small" onClick={cancelImport} disabled={s.stopping}>
            {s.stopping ? t("image_import_stopping") : t("image_import_cancel")}
          </Button>
        </>
      ) : (
        <>
          <div className="image-import-summary">{s.closing ? t("image_import_closing") : t("image_import_summary", count("done"), count("failed"), count("cancelled"))}</div>
          {failed.length > 0 && (
            <Alert
              type="error"
              className="image-import-failures"
              title={
                <ul>
                  {failed.map((i) => (
                    <li key={i.id}>
                      {i.name}: {i.error}
                    </li>
                  ))}
                </ul>
              }
            />
          )}
          <Space wrap size="small">
            {failed.length > 0 && <Button size="small" onClick={retryFailed} disabled={s.closing}>{t("image_import_retry_failed")}</Button>}
            {count("cancelled") > 0 && <Button size="small" onClick={resumeCancelled} disabled={s.closing}>{t("image_import_resume")}</Button>}
            {count("done") > 0 && <Button size="small" onClick={viewImportedRecords}>{t("image_import_view")}</Button>}
            <Button size="small" onClick={() => void closeImport()} loading={s.closing}>{t("image_import_dismiss")}</Button>
          </Space>
        </>
      )}
    </div>
  );
}
