// The main window's notice of records whose privacy check failed (their content stays hidden):
// the count, why, and a way to verify the model and check them again. Reads are coalesced: one
// asked for while another runs runs once more after it.
import { Button, Space } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { listen } from "../../ipc";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { InlineNotice } from "../../feedback/InlineNotice";
import { requestSettings } from "../../feedback/settingsRequest";
import { privacyManagementRetryModelChecks, privacyManagementTestModel } from "./api";
import type { ModelStatus as PrivacyModelStatus } from "../privacy";
import { currentSettings, useSettings } from "../../app-settings";

interface Reading {
  failures: number;
  model: PrivacyModelStatus | null;
}

const positiveCount = (value: unknown) => (Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : 0);
const privacySettings = () => (currentSettings().privacy_management ?? {}) as Record<string, unknown>;

/** Why the checks fail, as far as the notice can tell. */
export function privacyFailureReason(modelEnabled: boolean, model: PrivacyModelStatus | null, retryFailed: boolean): MessageKey {
  if (retryFailed) return "privacy_check_retry_failed";
  if (!modelEnabled) return "privacy_check_model_disabled";
  if (model?.phase === "not_installed") return "privacy_check_model_missing";
  if (model && (model.phase === "error" || model.runtime_available === false)) return "privacy_check_model_unavailable";
  return "privacy_check_failure_help";
}

export function PrivacyCheckNotice(props: { t: Translator; dialogOpen: boolean }) {
  const { t } = props;
  const { loaded } = useSettings();
  const [reading, setReading] = useState<Reading>({ failures: 0, model: null });
  const [readFailed, setReadFailed] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const [retryFailed, setRetryFailed] = useState(false);
  const running = useRef(false);
  const again = useRef(false);
  const failuresRef = useRef(0);

  const read = useCallback(async () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    try {
      do {
        again.current = false;
        try {
          // Loaded on first use: the privacy feature's panels are not code of the first screen.
          const { modelStatus: privacyModelStatus, privacyOverview: privacyManagementOverview } = await import("../privacy");
          const overview = await privacyManagementOverview();
          const failures = positiveCount(overview?.model_error_count);
          const privacy = privacySettings();
          const model = failures > 0 && privacy.model_enabled === true ? await privacyModelStatus({ provider: String(privacy.model_provider) }) : null;
          failuresRef.current = failures;
          setReading({ failures, model });
          setReadFailed(false);
        } catch {
          setReadFailed(true);
        }
      } while (again.current);
    } finally {
      running.current = false;
    }
  }, []);

  const watching = loaded && !props.dialogOpen;
  useEffect(() => {
    if (!watching) return;
    void read();
    const undo = [
      listen("privacy-management-changed", () => void read()),
      listen("privacy-model-status", () => {
        if (failuresRef.current > 0) void read();
      }),
    ];
    const onFocus = () => void read();
    const onVisible = () => document.visibilityState === "visible" && void read();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      undo.forEach((u) => void u.then((f) => f()));
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [watching, read]);

  if (!watching || (reading.failures === 0 && !readFailed)) return null;
  const privacy = privacySettings();
  const modelEnabled = privacy.model_enabled === true;
  const usable = reading.model !== null && reading.model.phase === "ready" && reading.model.runtime_available !== false;
  const current = reading.model?.provider === privacy.model_provider;
  const verify = async () => {
    setRetrying(true);
    try {
      await privacyManagementTestModel({ config: { ...privacySettings(), model_enabled: true } });
      await privacyManagementRetryModelChecks();
      setRetryFailed(false);
    } catch {
      setRetryFailed(true);
    } finally {
      setRetrying(false);
      void read();
    }
  };
  return (
    <div className="privacy-check-notice" data-privacy-check-notice={reading.failures}>
      <InlineNotice type="warning"
        title={reading.failures > 0 ? t("privacy_check_notice_title", reading.failures) : t("privacy_check_read_failed")}
        description={reading.failures > 0 ? t(privacyFailureReason(modelEnabled, reading.model, retryFailed)) : undefined}
        action={
          <Space size={4}>
            <Button size="small" onClick={() => requestSettings({ tab: "privacy_management" })}>{t("privacy_check_open_settings")}</Button>
            {modelEnabled && usable && current && reading.failures > 0 && (
              <Button size="small" type="primary" loading={retrying} onClick={() => void verify()}>{t("privacy_check_retry")}</Button>
            )}
            {readFailed && <Button size="small" onClick={() => void read()}>{t("refresh")}</Button>}
          </Space>
        } />
    </div>
  );
}
