// The file-reference workspace's input pane: drop files to reference them, or copy files and
// press "Reference files"; paths that could not be referenced stay listed here.
import { Alert, Button, Space } from "antd";
import type { Translator } from "../../i18n/catalogue";
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";
import { dropPaths, showInputError } from "./contentInput";
import { useDropZone } from "./dropZone";
import { clearPathFailures, dismissPathCopy, retryPathCopy, runPathReference, useInputState } from "./inputFlows";
import "./content-input.css";

/** Saved file references whose paths did not reach the clipboard: copy again, or close. */
export function PathCopyNotice({ t }: { t: Translator }) {
  const input = useInputState();
  if (!input.uncopied) return null;
  return (
    <Alert
      type="warning"
      showIcon
      className="path-uncopied"
      title={t("path_ref_saved_copy_failed")}
      description={t("path_ref_copy_retry_hint")}
      action={
        <Space>
          <Button size="small" onClick={() => void retryPathCopy()}>{t("path_ref_retry_copy")}</Button>
          <Button size="small" type="text" onClick={dismissPathCopy}>{t("close")}</Button>
        </Space>
      }
    />
  );
}

/** The paths the last run could not reference. */
export function PathFailures({ t }: { t: Translator }) {
  const input = useInputState();
  return (
    <>
      {input.failures.length > 0 && (
        <Alert
          type="error"
          showIcon
          closable={{ onClose: clearPathFailures }}
          className="path-failures"
          title={t("path_drop_failed")}
          description={
            <ul>
              {input.failures.map((f) => (
                <li key={f.path}>
                  <span className="path-failure-path">{f.path}</span> {f.error}
                </li>
              ))}
            </ul>
          }
        />
      )}
    </>
  );
}

export default function PathInputView({ t }: ViewProps) {
  const input = useInputState();
  const drop = useDropZone((transfer) => {
    void (async () => {
      try {
        await dropPaths(transfer);
      } catch (error) {
        showInputError(error);
      }
    })();
  });
  return (
    <div className={`path-input${drop.dragOver ? " drag-over" : ""}`} {...drop.handlers}>
      <EmptyView description={t("path_ref_input_hint")} className="drop-zone" />
      <div className="content-input-actions">
        <Button type="primary" size="small" loading={input.running} onClick={() => void runPathReference({ shortcutContext: null })}>
          {t("path_ref_run_btn")}
        </Button>
      </div>
      <PathFailures t={t} />
    </div>
  );
}
