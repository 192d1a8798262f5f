// The history tab's banner while received images wait for (or are in) automatic recognition,
// with the stop button of the queue.
import { Alert, Button } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { useWorkspace } from "../../recognition/imageWorkspace";
import { stopAll } from "../../recognition/ocrQueue";

export function ReceivedOcrBanner(props: { t: Translator }) {
  const { t } = props;
  const received = useWorkspace().receivedOcr;
  if (!received) return null;
  return (
    <Alert
      className="received-ocr-banner"
      type="info"
      showIcon
      title={t(received.running ? "received_image_ocr_running" : "received_image_ocr_waiting", received.left)}
      action={<Button size="small" data-action="stop-received-ocr" onClick={() => stopAll()}>{t("stop")}</Button>}
    />
  );
}
