// Asks which recognition template one manual run on a model server uses (mounted once by the
// main window; opens when a recognition asks). Starts on the template the settings use now.
import { Modal, Select } from "antd";
import { useEffect, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { PRESETS, activeChoiceValue, choiceFromValue, promptTemplates, usePendingPromptChoice } from "../../recognition/promptChoice";
import { useSettings } from "../../app-settings";

export function PromptChoiceDialog(props: { t: Translator }) {
  const { t } = props;
  const { settings } = useSettings();
  const question = usePendingPromptChoice();
  const [value, setValue] = useState("general");
  useEffect(() => {
    if (question) setValue(question.initial);
  }, [question]);
  if (!question) return null;

  const templates = promptTemplates(settings);
  const options = [
    ...PRESETS.map((preset) => ({ value: preset, label: t(`preset_${preset}` as MessageKey) })),
    ...(templates.length > 0
      ? [{ label: t("prompt_custom_group"), title: "custom", options: templates.map((tpl) => ({ value: `custom-${tpl.id}`, label: tpl.name })) }]
      : []),
    // The custom prompt the settings hold, when no template has it.
    ...(activeChoiceValue(settings) === "custom" ? [{ value: "custom", label: t("preset_custom") }] : []),
  ];
  const chosen = choiceFromValue(value, settings);
  return (
    <Modal
      open
      width={420}
      title={t("history_recognize_again")}
      okText={t("ocr_recognize")}
      cancelText={t("cancel")}
      okButtonProps={{ disabled: !chosen, "data-action": "prompt-choice-ok" }}
      onOk={() => question.answer(chosen)}
      onCancel={() => question.answer(null)}
      destroyOnHidden
      className="prompt-choice-dialog"
    >
      <label className="prompt-choice-label">
        <span>{t("ocr_prompt_template")}</span>
        <Select className="prompt-choice-select" style={{ width: "100%" }} value={value} onChange={setValue} options={options} autoFocus />
      </label>
    </Modal>
  );
}
