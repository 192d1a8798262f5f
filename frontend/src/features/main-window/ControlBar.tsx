// The OCR control bar under the title bar (image workspace only): screenshot output mode,
// the OCR switch and the recognise action.
import { Button, Select, Switch, Tag } from "antd";
import type { Translator } from "../../i18n/catalogue";

const COPY_MODES = ["image", "image_path", "ocr_plaintext", "ocr_markdown"] as const;

/** The bar's choices; the main window holds them so they survive the bar being hidden. */
export interface OcrControls {
  ocrEnabled: boolean;
  setOcrEnabled: (enabled: boolean) => void;
  copyMode: string;
  setCopyMode: (mode: string) => void;
}

export function ControlBar(props: { t: Translator; controls: OcrControls }) {
  const { t } = props;
  const { ocrEnabled, setOcrEnabled, copyMode, setCopyMode } = props.controls;
  return (
    <div className="control-bar" id="ocr-tools-panel">
      <span>{t("screenshot_output")}</span>
      <Select size="small" style={{ minWidth: 140 }} value={copyMode} onChange={setCopyMode}
        options={COPY_MODES.map((mode) => ({ value: mode, label: t(`settings_copy_mode_${mode}`) }))} />
      {!ocrEnabled && copyMode !== "image" && <Tag color="warning">{t("screenshot_output_requires_ocr")}</Tag>}
      <Switch size="small" checked={ocrEnabled} onChange={setOcrEnabled} checkedChildren="OCR" unCheckedChildren="OCR" />
      <span className="spacer" />
      <Button type="primary" size="small" disabled>{t("ocr_recognize")}</Button>
    </div>
  );
}
