// The prompt template manager: the built-in presets under the current model profile, the user's
// templates (create, edit, copy, delete, use), and how built-in prompts adapt to the model.
// Templates live in the settings' `custom_prompt_templates`; one save or delete runs at a time.
import { CheckOutlined, DeleteOutlined, EditOutlined, PlusOutlined } from "@ant-design/icons";
import { App as AntApp, Button, Drawer, Input, Popconfirm, Select, Tag, Tooltip, type InputRef } from "antd";
import { useEffect, useRef, useState } from "react";
import { translate, type MessageKey, type Translator } from "../i18n/catalogue";
import { hostFor, modelListOf } from "./engineStatus";
import { PRESETS, activeChoiceValue, promptTemplates, type Preset, type PromptTemplate } from "./promptChoice";
import { promptPlan, promptProfile, type PromptProfile } from "./recognition";
import { engineHost, engineModel, saveSettings, updateSetting, useSettings, type AppSettings } from "../app-settings";
import { useFailureMessages } from "../feedback/failureNotice";

let created = 0;
/** A new template id: the time in ms and a counter of the templates made while the page lives. */
export const newTemplateId = (now = Date.now()) => `tpl-${now}-${++created}`;

export type TemplateDraft = { id: string | null; name: string; prompt: string };

/** The list after saving a draft, or the warning key when the draft is incomplete. */
export function templatesAfterSave(list: PromptTemplate[], draft: TemplateDraft, makeId = newTemplateId): PromptTemplate[] | MessageKey {
  const name = draft.name.trim();
  const prompt = draft.prompt.trim();
  if (!name) return "prompt_name_required";
  if (!prompt) return "prompt_content_required";
  if (draft.id && list.some((tpl) => tpl.id === draft.id)) return list.map((tpl) => (tpl.id === draft.id ? { id: tpl.id, name, prompt } : tpl));
  return [...list, { id: makeId(), name, prompt }];
}

type Source = "metadata" | "filename" | "name" | "manual" | "fallback";

function profileMatch(s: AppSettings): { profile: PromptProfile; source: Source } {
  const model = engineModel(s);
  const models = modelListOf(s.ocr_engine, hostFor(s.ocr_engine, engineHost(s)));
  const profile = promptProfile(s.ocr_prompt_profile, s.ocr_engine, model, models);
  if (s.ocr_prompt_profile !== "auto") return { profile, source: "manual" };
  const entry = models.find((m) => m.name === model);
  if (profile === "generic") return { profile, source: typeof entry?.family === "string" && entry.family ? "metadata" : "fallback" };
  if (typeof entry?.family === "string" && entry.family) return { profile, source: "metadata" };
  return { profile, source: typeof entry?.model_path === "string" && entry.model_path ? "filename" : "name" };
}

export function PromptTemplateDrawer(props: { t: Translator; open: boolean; onClose: () => void }) {
  const { t } = props;
  const { settings } = useSettings();
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const templates = promptTemplates(settings);
  const active = activeChoiceValue(settings);
  const match = profileMatch(settings);
  const [draft, setDraft] = useState<TemplateDraft | null>(null);
  const [busy, setBusy] = useState(false);
  const nameRef = useRef<InputRef>(null);
  useEffect(() => {
    if (draft) nameRef.current?.focus();
  }, [draft?.id, draft !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const storeList = async (list: PromptTemplate[]) => {
    setBusy(true);
    try {
      return await updateSetting("custom_prompt_templates", list);
    } finally {
      setBusy(false);
    }
  };
  const save = async () => {
    if (!draft || busy) return;
    const next = templatesAfterSave(templates, draft);
    if (typeof next === "string") {
      failures.warning(next);
      return;
    }
    if (await storeList(next)) {
      void message.success(t("prompt_saved"));
      setDraft(null);
    } else failures.error("prompt_save_failed");
  };
  const remove = async (tpl: PromptTemplate) => {
    if (busy) return;
    if (await storeList(templates.filter((x) => x.id !== tpl.id))) {
      void message.success(t("prompt_deleted"));
      if (draft?.id === tpl.id) setDraft(null);
    } else failures.error("prompt_delete_failed");
  };
  const usePreset = (preset: Preset) =>
    void saveSettings({ custom_prompt: translate(settings.language, `prompt_${preset}` as MessageKey), ocr_prompt_preset: preset });
  const useTemplate = (tpl: PromptTemplate) => void saveSettings({ custom_prompt: tpl.prompt, ocr_prompt_preset: "custom" });

  return (
    <Drawer rootClassName="prompt-template-drawer" title={t("prompt_manage_title")} open={props.open} size={420} placement="right"
      closable={!busy} keyboard={!busy} maskClosable={!busy} onClose={() => !busy && props.onClose()}>
      <section className="prompt-profile">
        <label>
          {t("prompt_model_profile")}
          <Select style={{ width: "100%" }} value={settings.ocr_prompt_profile as string} disabled={busy} data-prompt-profile=""
            options={(["auto", "generic", "glm_ocr", "hunyuan_ocr"] as const).map((v) => ({ value: v, label: t(`prompt_profile_${v}`) }))}
            onChange={(v) => void updateSetting("ocr_prompt_profile", v)} />
        </label>
        <p>
          {t("prompt_profile_match", t(`prompt_profile_${match.profile}`), t(`prompt_match_${match.source}` as MessageKey))}
          {match.source === "fallback" && ` ${t("prompt_profile_fallback")}`}
        </p>
        <p className="prompt-note">{t("prompt_profile_custom_note")}</p>
        {match.profile === "glm_ocr" && <p className="prompt-note">{t("prompt_glm_short_note")}</p>}
      </section>

      {draft ? (
        <section className="prompt-editor" data-prompt-editor="">
          <h4>{draft.id ? t("prompt_edit") : t("prompt_create")}</h4>
          <Input ref={nameRef} value={draft.name} disabled={busy} placeholder={t("prompt_name_placeholder")} data-prompt-name=""
            onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          <Input.TextArea rows={4} value={draft.prompt} disabled={busy} placeholder={t("prompt_content_placeholder")} data-prompt-text=""
            onChange={(e) => setDraft({ ...draft, prompt: e.target.value })} />
          <div className="prompt-editor-actions">
            <Button disabled={busy} onClick={() => setDraft(null)}>{t("cancel")}</Button>
            <Button type="primary" loading={busy} onClick={() => void save()} data-prompt-save="">{t("prompt_save")}</Button>
          </div>
        </section>
      ) : (
        <Button type="dashed" block icon={<PlusOutlined />} disabled={busy} data-prompt-new="" onClick={() => setDraft({ id: null, name: "", prompt: "" })}>
          {t("prompt_create")}
        </Button>
      )}

      <h4>{t("prompt_builtin_group")}</h4>
      <ul className="prompt-list" data-prompt-builtin="">
        {PRESETS.map((preset) => {
          const plan = promptPlan(match.profile, preset, "", settings.language);
          return (
            <li key={preset} data-preset={preset}>
              <span className="prompt-name">{t(`preset_${preset}`)}</span> <Tag>{t("prompt_builtin_badge")}</Tag>
              {plan.output === "spotting" && <Tag>{t("prompt_spotting_output")}</Tag>}
              <Tooltip title={plan.prompt}><div className="prompt-preview">{plan.prompt}</div></Tooltip>
              {active === preset ? <CheckOutlined aria-label={t("prompt_use")} /> : <Button size="small" disabled={busy} onClick={() => usePreset(preset)}>{t("prompt_use")}</Button>}
              <Button size="small" type="link" disabled={busy}
                onClick={() => setDraft({ id: null, name: `${t(`preset_${preset}`)} ${t("prompt_copy_suffix")}`, prompt: plan.prompt })}>
                {t("prompt_copy_as_custom")}
              </Button>
            </li>
          );
        })}
      </ul>

      <h4>{t("prompt_custom_group")}</h4>
      {templates.length === 0 ? (
        <p className="prompt-empty">{t("prompt_no_custom")}</p>
      ) : (
        <ul className="prompt-list" data-prompt-custom="">
          {templates.map((tpl) => (
            <li key={tpl.id} data-template-id={tpl.id}>
              <span className="prompt-name">{tpl.name}</span>
              <Tooltip title={tpl.prompt}><div className="prompt-preview">{tpl.prompt}</div></Tooltip>
              {active === `custom-${tpl.id}` ? <CheckOutlined aria-label={t("prompt_use")} /> : <Button size="small" disabled={busy} onClick={() => useTemplate(tpl)}>{t("prompt_use")}</Button>}
              <Button size="small" type="text" icon={<EditOutlined />} aria-label={t("prompt_edit")} disabled={busy} data-prompt-edit=""
                onClick={() => setDraft({ id: tpl.id, name: tpl.name, prompt: tpl.prompt })} />
              <Popconfirm title={t("prompt_delete_confirm")} onConfirm={() => void remove(tpl)} disabled={busy}>
                <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t("delete")} disabled={busy} data-prompt-delete="" />
              </Popconfirm>
            </li>
          ))}
        </ul>
      )}
    </Drawer>
  );
}
