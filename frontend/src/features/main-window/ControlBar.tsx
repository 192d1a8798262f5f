// The OCR control bar under the title bar (image workspace only): screenshot output mode, the
// OCR switch and runtime selector, the recognition template of the model servers, and the
// recognise action. Its choices are settings: they are saved through the settings store and
// come back at the next start.
import { Button, Select, Switch, Tag } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { OcrRuntimeSelector, PromptTemplateSelect } from "../../recognition";
import { engineOffers } from "../capture";
import { isRemoteEngine, updateSetting, useSettings, type CopyMode } from "../../app-settings";

const COPY_MODES: CopyMode[] = ["none", "image", "image_path", "ocr_markdown", "ocr_plaintext"];
const NEEDS_OCR = new Set<CopyMode>(["ocr_markdown", "ocr_plaintext"]);

export function ControlBar(props: { t: Translator }) {
  const { t } = props;
  const { settings, loaded } = useSettings();
  const copyMode = settings.screenshot_copy_mode;
  return (
    <div className="control-bar" id="ocr-tools-panel">
      <span>{t("screenshot_output")}</span>
      <Select
        size="small"
        style={{ minWidth: 140 }}
        className="screenshot-output-select"
        aria-label={t("screenshot_output")}
        value={copyMode}
        disabled={!loaded}
        onChange={(mode) => void updateSetting("screenshot_copy_mode", mode)}
        options={COPY_MODES.filter((mode) => engineOffers(settings.ocr_engine, mode)).map((mode) => ({
          value: mode,
          label: t(`settings_copy_mode_${mode}` as MessageKey),
        }))}
      />
      {!settings.ocr_enabled && NEEDS_OCR.has(copyMode) && <Tag color="warning">{t("screenshot_output_requires_ocr")}</Tag>}
      <Switch
        size="small"
        checked={settings.ocr_enabled}
        disabled={!loaded}
        onChange={(enabled) => void updateSetting("ocr_enabled", enabled)}
        checkedChildren="OCR"
        unCheckedChildren="OCR"
        aria-label={t("settings_ocr_enabled")}
      />
      <OcrRuntimeSelector t={t} />
      {settings.ocr_enabled && isRemoteEngine(settings.ocr_engine) && <PromptTemplateSelect t={t} />}
      <span className="spacer" />
      <Button type="primary" size="small" disabled>{t("ocr_recognize")}</Button>
    </div>
  );
}
