// "预览原始图片": the record's original picture in a large window with zoom, mounted once by the
// main window so it outlives the hover peek that asked for it.
import { Button, Modal } from "antd";
import { useState, useSyncExternalStore } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useImageUrl, type ImageSource } from "../../record-lists/imageLoader";
import { ZoomableImage } from "./ZoomableImage";
import { listenerSet } from "../../state/listenerSet";

let shown: ImageSource | null = null;
const listeners = listenerSet();
const emit = () => {
  listeners.notify();
};

export function showOriginalImage(source: ImageSource | null): void {
  shown = source && (source.path || typeof source.assetFilePk === "number") ? { path: source.path ?? null, assetFilePk: source.assetFilePk ?? null } : null;
  emit();
}

function useShownOriginal(): ImageSource | null {
  return useSyncExternalStore(
    (listener) => {
      return listeners.subscribe(listener);
    },
    () => shown,
  );
}

export function OriginalImageViewer(props: { t: Translator }) {
  const { t } = props;
  const source = useShownOriginal();
  const [retry, setRetry] = useState(0);
  const image = useImageUrl(source, false, retry);
  if (!source) return null;
  return (
    <Modal open width="90vw" title={t("preview_original_image")} footer={null} onCancel={() => showOriginalImage(null)} destroyOnHidden className="original-image-viewer">
      <div className="original-image-body">
        {image.state === "ready" ? (
          <ZoomableImage url={image.url} alt={t("image_preview_alt")} t={t} />
        ) : image.state === "failed" ? (
          <div className="record-pane-failed" role="alert">
            {t("history_image_read_failed")}
            <Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button>
          </div>
        ) : (
          <div className="record-pane-loading">{t("image_preview_loading")}</div>
        )}
      </div>
    </Modal>
  );
}
