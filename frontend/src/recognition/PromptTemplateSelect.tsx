// The control bar's recognition template ("识别模板") for the model-server engines: the five
// built-in presets, the user's templates after a divider, and "自定义" while the custom prompt
// matches none. Choosing one stores it as the settings' preset and custom prompt.
import { SettingOutlined } from "@ant-design/icons";
import { Button, Select, Tooltip } from "antd";
import { useState } from "react";
import { translate, type MessageKey, type Translator } from "../i18n/catalogue";
import { PRESETS, activeChoiceValue, choiceFromValue, promptTemplates } from "./promptChoice";
import { PromptTemplateDrawer } from "./PromptTemplateDrawer";
import { saveSettings, useSettings } from "../app-settings";

export function PromptTemplateSelect(props: { t: Translator }) {
  const { t } = props;
  const { settings, loaded } = useSettings();
  const [saving, setSaving] = useState(false);
  const [managing, setManaging] = useState(false);
  const templates = promptTemplates(settings);
  const value = activeChoiceValue(settings);
  const options = [
    ...PRESETS.map((preset) => ({ value: preset, label: t(`preset_${preset}` as MessageKey) })),
    ...(templates.length > 0
      ? [{ value: "__divider", label: "──", disabled: true }, ...templates.map((tpl) => ({ value: `custom-${tpl.id}`, label: tpl.name }))]
      : []),
    ...(value === "custom" ? [{ value: "custom", label: t("preset_custom") }] : []),
  ];

  const choose = async (next: string) => {
    const choice = choiceFromValue(next, settings);
    if (!choice || choice.kind === "custom" || next === value) return;
    const patch =
      choice.kind === "preset"
        ? { ocr_prompt_preset: choice.preset, custom_prompt: translate(settings.language, `prompt_${choice.preset}` as MessageKey) }
        : { ocr_prompt_preset: "custom", custom_prompt: choice.prompt };
    setSaving(true);
    try {
      // A failed save is reported by the settings store and leaves the shown choice as it was.
      await saveSettings(patch);
    } finally {
      setSaving(false);
    }
  };

  return (
    <label className="prompt-template-select">
      <span>{t("ocr_prompt_template")}</span>
      <Select size="small" style={{ minWidth: 120 }} value={value} disabled={!loaded || saving} onChange={(next) => void choose(next)} options={options} />
      <Tooltip title={t("prompt_manage_title")}>
        <Button size="small" type="text" icon={<SettingOutlined />} aria-label={t("prompt_manage_title")} disabled={!loaded} data-prompt-manage=""
          onClick={(e) => {
            e.preventDefault();
            setManaging(true);
          }} />
      </Tooltip>
      <PromptTemplateDrawer t={t} open={managing} onClose={() => setManaging(false)} />
    </label>
  );
}
