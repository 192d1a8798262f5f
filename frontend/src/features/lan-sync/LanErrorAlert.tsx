// A LAN error as the user reads it: the sentence in their language with what to do, and what
// the back end said (its code) in a small details line beneath.
import { Alert, Typography } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { syncErrorDetail, syncErrorText } from "./syncErrors";

export function LanErrorAlert({
  t,
  error,
  type = "error",
  title,
  sentence: said,
  className,
}: {
  t: Translator;
  error: unknown;
  type?: "error" | "warning";
  /** A heading above the sentence (what ended); without one the sentence heads the alert. */
  title?: string;
  /** Said in place of the error's own sentence (the details line still gives what came). */
  sentence?: string;
  className?: string;
}) {
  const sentence = said ?? syncErrorText(t, error);
  const detail = syncErrorDetail(error);
  const details = detail && (
    <Typography.Text type="secondary" className="lan-error-details" style={{ fontSize: 12, wordBreak: "break-all" }}>
      {t("lan_sync_error_reported", detail)}
    </Typography.Text>
  );
  return (
    <Alert
      className={className}
      type={type}
      showIcon
      data-lan-error-code={detail ?? ""}
      message={title ?? sentence}
      description={
        title ? (
          <>
            <div>{sentence}</div>
            {details}
          </>
        ) : (
          details
        )
      }
    />
  );
}
