// Tagging settings: how new content is checked, how private records are shown, which sources
// are tagged automatically, and the rule editor while the method uses rules.
import { Alert, Card, Radio, Space, Switch, Typography } from "antd";
import { useEffect, useState } from "react";
import type { ModelStatus } from "./api";
import { ModelCard } from "./ModelCard";
import { privacyValue, usePrivacySave, type PrivacyPanelProps } from "./panelProps";
import { RuleEditor } from "./RuleEditor";

type Method = "rules" | "model" | "combined";

export function savedMethod(pm: Record<string, unknown>): Method {
  if (pm.model_enabled !== true) return "rules";
  return pm.combine_rules === true ? "combined" : "model";
}

export function TaggingPanel(p: PrivacyPanelProps) {
  const { t } = p;
  const pm = privacyValue(p.settings);
  const { saving, failed, save } = usePrivacySave(p);
  const saved = savedMethod(pm);
  // The model methods show the model's card first; they are saved only once the model is ready.
  const [shown, setShown] = useState<Method>(saved);
  const [model, setModel] = useState<ModelStatus | null>(null);
  const ready = model?.phase === "ready";
  const method = shown;
  // A model method only looked at returns to the saved one when the saved value changes or the
  // dialog closes.
  useEffect(() => setShown(saved), [saved, p.active]);
  // A model method looked at while the model was being prepared takes effect once it is ready.
  useEffect(() => {
    if (ready && shown !== "rules" && shown !== saved && !saving)
      void save({ model_enabled: true, combine_rules: shown === "combined" }).then((ok) => ok || setShown(saved));
  }, [ready]);
  const methodLabel = (m: Method) => t(`privacy_management_method_${m}`);

  const choose = async (m: Method) => {
    setShown(m);
    if (m === "rules" && saved !== "rules") {
      if (!(await save({ model_enabled: false, combine_rules: false }))) setShown(saved);
    } else if (m !== "rules" && m !== saved && ready) {
      if (!(await save({ model_enabled: true, combine_rules: m === "combined" }))) setShown(saved);
    }
  };

  return (
    <div className="privacy-tagging" data-privacy-panel="settings">
      <Card size="small" title={t("privacy_management_method")}>
        <Space direction="vertical">
          <Radio.Group value={method} disabled={!p.active || saving} data-privacy-method onChange={(e) => void choose(e.target.value as Method)}
            options={(["rules", "model", "combined"] as const).map((m) => ({ value: m, label: methodLabel(m) }))} />
          <Typography.Text type="secondary" data-privacy-method-status>
            {saving ? t("privacy_management_method_saving") : t("privacy_management_method_current", methodLabel(saved))}
          </Typography.Text>
        </Space>
      </Card>
      {method !== "rules" ? (
        <Card size="small" title={t("privacy_management_model_settings")} data-privacy-model>
          <Typography.Paragraph strong>{t("privacy_management_guard_name")}</Typography.Paragraph>
          <ModelCard t={t} active={p.active} onStatus={setModel} />
          {method !== saved && ready ? null : method !== saved ? (
            <Typography.Paragraph type="secondary" data-privacy-model-needed>{t("privacy_management_model_download_confirm")}</Typography.Paragraph>
          ) : null}
        </Card>
      ) : null}
      {method !== "model" ? (
        <Card size="small" title={t("privacy_regex_title")}>
          <RuleEditor {...p} />
        </Card>
      ) : null}
      <Card size="small" title={t("privacy_management_display")}>
        <Radio.Group value={pm.display_mode === "partial" ? "partial" : "full"} disabled={!p.active || saving} data-privacy-display
          onChange={(e) => void save({ display_mode: e.target.value })}
          options={[{ value: "full", label: t("privacy_management_display_full") }, { value: "partial", label: t("privacy_management_display_partial") }]} />
        <Typography.Paragraph type="secondary">
          {t(pm.display_mode === "partial" ? "privacy_management_display_partial_hint" : "privacy_management_display_full_hint")}
        </Typography.Paragraph>
      </Card>
      <Card size="small" title={t("privacy_management_automatic")}>
        <Typography.Paragraph type="secondary">{t("privacy_workspace_sources_hint")}</Typography.Paragraph>
        <Space direction="vertical">
          {(["screenshot_mode", "clipboard_mode"] as const).map((key) => (
            <Space key={key}>
              <Switch checked={pm[key] === "detect"} disabled={!p.active || saving} data-privacy-source={key}
                onChange={(on) => void save({ [key]: on ? "detect" : "off" })} />
              <span>{t(key === "screenshot_mode" ? "privacy_management_screenshot" : "privacy_management_clipboard")}</span>
            </Space>
          ))}
        </Space>
        <Typography.Paragraph type="secondary">{t("privacy_management_rules_note")}</Typography.Paragraph>
      </Card>
      {failed ? <Alert type="error" showIcon data-privacy-save-failed message={t("settings_save_failed")} /> : null}
    </div>
  );
}
