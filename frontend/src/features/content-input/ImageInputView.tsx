// The image workspace's input pane: the image being worked on (the newest capture), the images
// still being saved, the capture button and the import progress; it is the drop zone for image
// files, which are imported into the image history.
import { Button, Spin } from "antd";
import { useRef } from "react";
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";
import { useWorkspace } from "../../recognition";
import { useImageUrl } from "../../record-lists";
import { requestCapture } from "../capture";
import { toast } from "../../feedback/toast";
import { importImages, useImageImport } from "./imageImport";
import { ImportPanel } from "./ImportPanel";
import { useDropZone } from "./dropZone";
import { isImageFile } from "./inputRules";
import "./content-input.css";

export default function ImageInputView({ t }: ViewProps) {
  const w = useWorkspace();
  const imports = useImageImport();
  const chooser = useRef<HTMLInputElement>(null);
  const take = (files: File[]) => {
    if (files.length === 0) return;
    if (!files.every(isImageFile)) {
      toast({ kind: "warning", key: "image-import", text: t("image_import_unsupported") });
      return;
    }
    importImages(files);
  };
  const drop = useDropZone((transfer) => take([...transfer.files]));
  const stored = w.preview?.recordId ? { path: w.preview.path ?? null, assetFilePk: w.preview.assetFilePk ?? null } : null;
  const storedImage = useImageUrl(stored);
  const src = stored ? (storedImage.state === "ready" ? storedImage.url : "") : w.preview?.url ?? "";
  return (
    <div
      className={`image-input${drop.dragOver ? " drag-over" : ""}`}
      {...drop.handlers}
    >
      <div className="image-input-actions">
        <Button size="small" type="primary" onClick={() => void requestCapture()}>{t("capture_screenshot")}</Button>
        <Button size="small" onClick={() => chooser.current?.click()}>{t("drop_zone_browse")}</Button>
        <input
          ref={chooser}
          type="file"
          accept="image/*,.png,.jpg,.jpeg,.webp,.gif,.bmp,.tif,.tiff,.avif,.heic,.ico,.svg"
          multiple
          hidden
          onChange={(event) => {
            const files = [...(event.target.files ?? [])];
            event.target.value = "";
            take(files);
          }}
        />
        {w.pendingRows.length > 0 && (
          <span className="image-input-saving" role="status">
            <Spin size="small" /> {t("msg_saving_image")}
          </span>
        )}
      </div>
      {imports.items.length > 0 && <ImportPanel t={t} />}
      {w.preview ? (
        <img
          className="image-preview"
          src={src || undefined}
          alt={t("image_preview_alt")}
          data-capture-id={w.preview.captureId ?? ""}
          data-record-id={w.preview.recordId ?? ""}
        />
      ) : (
        <EmptyView description={drop.dragOver ? t("drop_zone_title_dragover") : t("drop_zone_title")} className="drop-zone" />
      )}
    </div>
  );
}
