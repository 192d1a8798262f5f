// The local model's card: its state as the back end reports it, the download with its
// progress and cancel, and why it cannot be used. A failed command is shown, never hidden.
import { Alert, Button, Progress, Space, Typography } from "antd";
import { useEffect, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { modelCancel, modelPrepare, modelStatus, onModelStatus, type ModelStatus } from "./api";

const PROVIDER = "morvanta_guard";
const BUSY = ["preparing", "downloading", "verifying"];
const KNOWN_ERRORS = ["cancelled", "download_failed", "proxy_invalid", "proxy_required", "runtime_failed", "runtime_missing",
  "storage_unavailable", "verification_failed"];

export function modelErrorKey(code: string | null): MessageKey {
  return (code && KNOWN_ERRORS.includes(code) ? `privacy_management_model_error_${code}` : "privacy_management_model_error_generic") as MessageKey;
}

export function ModelCard({ t, active, onStatus }: { t: Translator; active: boolean; onStatus: (s: ModelStatus | null) => void }) {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!active) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    const apply = (s: ModelStatus) => {
      if (!live) return;
      setStatus(s);
      onStatus(s);
    };
    void onModelStatus(apply).then((u) => (live ? (unlisten = u) : u()), () => {});
    modelStatus({ provider: PROVIDER }).then(apply, (e) => live && setFailure(String(e)));
    return () => {
      live = false;
      unlisten?.();
    };
  }, [active]);

  const run = (action: typeof modelPrepare) => {
    setFailure(null);
    action({ provider: PROVIDER }).catch((e) => setFailure(String(e)));
  };
  const busy = status !== null && BUSY.includes(status.phase);
  const percent = status && status.total_bytes > 0 ? Math.floor((status.downloaded_bytes * 100) / status.total_bytes) : 0;
  const phase = status?.phase ?? "checking";
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-privacy-model-phase={phase}>
      <Typography.Text>{t(`privacy_management_model_phase_${phase}` as MessageKey)}</Typography.Text>
      {busy || (status && status.downloaded_bytes > 0 && phase !== "ready") ? (
        <Progress percent={percent} size="small" data-privacy-model-progress={percent} />
      ) : null}
      {status && (phase === "error" || phase === "cancelled") ? (
        <Alert type="warning" showIcon data-privacy-model-error={status.error ?? ""} message={t(modelErrorKey(status.error))} />
      ) : null}
      {failure ? <Alert type="error" showIcon data-privacy-model-failed message={`${t("privacy_management_model_action_failed")}: ${failure}`} /> : null}
      <Space>
        {busy ? (
          <Button data-privacy-model-cancel disabled={!active} onClick={() => run(modelCancel)}>{t("cancel")}</Button>
        ) : phase !== "ready" ? (
          <Button type="primary" data-privacy-model-download disabled={!active || status === null || status.runtime_available === false}
            onClick={() => run(modelPrepare)}>
            {t(phase === "error" || phase === "cancelled" ? "privacy_management_model_download_retry" : "privacy_management_model_download")}
          </Button>
        ) : null}
      </Space>
    </Space>
  );
}
