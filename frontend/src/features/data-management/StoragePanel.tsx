// Where the data lives: the current data directory, and moving it to another folder (or back to
// the default) after a preview, through the store's own relocation; the application reloads.
import { Alert, Button, Input, Modal, Space, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import { hasQuitRisk } from "../../state/quitRisk";
import { getConfigDir, openFolder, previewConfigDir, setConfigDir } from "./api";
import type { TaskPanelProps } from "./panelProps";

// The page reloads after a move; the folders still holding the previous data are kept across it.
const PREVIOUS_KEY = "tessmark:data-move-previous";
function readPrevious(): { previous: string | null; previousTarget: string | null } | null {
  try {
    const stored = JSON.parse(sessionStorage.getItem(PREVIOUS_KEY) ?? "null");
    return stored && (stored.previous || stored.previousTarget) ? stored : null;
  } catch {
    return null;
  }
}

export function StoragePanel({ t, busy, begin, end }: TaskPanelProps) {
  const [current, setCurrent] = useState<string | null>(null);
  const [target, setTarget] = useState("");
  const [previous, setPrevious] = useState(readPrevious);
  const [message, setMessage] = useState<{ type: "info" | "error" | "success"; text: string; retry?: () => void } | null>(null);
  const read = useCallback(() => {
    setMessage(null);
    getConfigDir()
      .then(setCurrent)
      .catch((e) => setMessage({ type: "error", text: `${t("data_storage_load_failed")} (${errorText(e)})`, retry: read }));
  }, [t]);
  useEffect(read, [read]);

  // The move reloads the application: views with unsaved edits or running work refuse it. Asked
  // before the move's own task begins, which registers as running work too.
  const refusedWhileBusy = () => {
    const busyElsewhere = hasQuitRisk();
    if (busyElsewhere) setMessage({ type: "error", text: t("data_storage_busy") });
    return busyElsewhere;
  };

  const move = async (path: string) => {
    setMessage(null);
    if (refusedWhileBusy() || !begin()) return;
    try {
      const preview = await previewConfigDir({ path });
      if (preview.same) {
        setMessage({ type: "info", text: t("data_storage_already_current") });
        end();
        return;
      }
      Modal.confirm({
        title: t(path ? "settings_change_dir_confirm_title" : "settings_reset_dir_confirm_title"),
        content: (
          <>
            <p>{t(path ? "settings_change_dir_confirm_body" : "settings_reset_dir_confirm_body")}</p>
            <div>{current}</div>
            <div>→ {preview.path}</div>
            {preview.containsAppData ? <Alert type="warning" message={t("data_storage_target_has_data")} /> : null}
          </>
        ),
        okButtonProps: { "data-storage-confirm": "1" },
        onCancel: end,
        onOk: async () => {
          // Asked before this tab's own task began: the task now counts as a quit risk itself.
          begin("settings_relocation_running");
          try {
            const moved = await setConfigDir({ path, includeDetails: true });
            if (moved && (moved.previous || moved.previousTarget))
              sessionStorage.setItem(PREVIOUS_KEY, JSON.stringify({ previous: moved.previous, previousTarget: moved.previousTarget }));
            setMessage({ type: "success", text: preview.path });
            setTimeout(() => window.location.reload(), 500);
          } catch (e) {
            setMessage({ type: "error", text: errorText(e), retry: () => void move(path) });
          } finally {
            end();
          }
        },
      });
    } catch (e) {
      setMessage({ type: "error", text: errorText(e), retry: () => void move(path) });
      end();
    }
  };

  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="storage">
      <Typography.Title level={5}>{t("data_storage_tab")}</Typography.Title>
      <Typography.Text>{t("data_storage_current")}: <span data-storage-current>{current ?? t("data_storage_loading")}</span></Typography.Text>
      <Button disabled={!current} onClick={() => current && void openFolder({ path: current }).catch((e) => setMessage({ type: "error", text: errorText(e) }))}>
        {t("data_storage_contents")}
      </Button>
      <Typography.Text type="secondary">{t("data_storage_move_hint")}</Typography.Text>
      <Input addonBefore={t("data_storage_destination")} value={target} onChange={(e) => setTarget(e.target.value)} data-storage-target />
      <Space>
        <Button type="primary" disabled={busy || !target.startsWith("/")} onClick={() => void move(target)} data-storage-move>
          {t("settings_change_dir")}
        </Button>
        <Button disabled={busy} title={t("data_storage_reset_hint")} onClick={() => void move("")}>
          {t("settings_reset_dir")}
        </Button>
      </Space>
      {message ? (
        <Alert type={message.type} message={message.text} data-storage-message
          action={message.retry ? <Button size="small" disabled={busy} onClick={message.retry}>{t("retry")}</Button> : undefined} />
      ) : null}
      {previous ? (
        <Alert
          type="info"
          data-storage-previous
          message={t("data_storage_retained")}
          closable
          onClose={() => {
            sessionStorage.removeItem(PREVIOUS_KEY);
            setPrevious(null);
          }}
          description={(
            [
              ["data_storage_old_source", previous.previous],
              ["data_storage_old_target", previous.previousTarget],
            ] as const
          )
            .filter(([, folder]) => folder)
            .map(([label, folder]) => (
              <div key={label}>
                {t(label)}: {folder}{" "}
                <Button size="small" onClick={() => void openFolder({ path: folder! }).catch((e) => setMessage({ type: "error", text: errorText(e) }))}>
                  {t("data_storage_contents")}
                </Button>
              </div>
            ))}
        />
      ) : null}
    </Space>
  );
}
