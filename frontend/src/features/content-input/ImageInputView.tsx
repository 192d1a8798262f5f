// The image workspace's input pane: the image being worked on (the newest capture), the images
// still being saved, and the capture button; empty, it is the drop zone for images to recognise.
import { Button, Spin } from "antd";
import type { ViewProps } from "../../views/registry";
import { EmptyView } from "../../views/EmptyView";
import { useWorkspace } from "../ocr/imageWorkspace";
import { requestCapture } from "../capture/screenshotFlow";
import "./content-input.css";

export default function ImageInputView({ t }: ViewProps) {
  const w = useWorkspace();
  return (
    <div className="image-input">
      <div className="image-input-actions">
        <Button size="small" type="primary" onClick={() => void requestCapture()}>{t("capture_screenshot")}</Button>
        {w.pendingRows.length > 0 && (
          <span className="image-input-saving" role="status">
            <Spin size="small" /> {t("msg_saving_image")}
          </span>
        )}
      </div>
      {w.preview ? (
        <img className="image-preview" src={w.preview.url} alt={t("image_preview_alt")} data-capture-id={w.preview.captureId ?? ""} />
      ) : (
        <EmptyView description={t("drop_zone_title")} className="drop-zone" />
      )}
    </div>
  );
}
