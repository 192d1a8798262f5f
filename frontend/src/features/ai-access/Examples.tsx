// The capabilities and examples view of the AI access panel: what the grants let an agent do,
// with example requests to copy into an AI client or the built-in assistant.
import { useEffect, useState } from "react";
import { Button, Collapse, Segmented, Space, Typography } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { writeClipboardText, type AiAccessSettings } from "./api";
import { CAPABILITIES, EXAMPLES, capabilityState, type CapabilityState } from "./capabilityRules";

const REASON: Record<Exclude<CapabilityState, "granted">, MessageKey> = {
  "needs-text": "ai_examples_needs_text",
  "needs-workspace": "ai_examples_needs_workspace",
  off: "ai_examples_locked",
};

export function Examples({ t, settings, onBack }: { t: Translator; settings: AiAccessSettings; onBack: () => void }) {
  const [list, setList] = useState<"granted" | "ungranted">("granted");
  // Escape leaves the examples for the data scope rather than closing the panel: taken before
  // the dialog sees it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.stopPropagation();
      event.preventDefault();
      onBack();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onBack]);
  const p = settings.permissions;
  const entries = CAPABILITIES.map((key) => ({ key, state: capabilityState(p, key) }));
  const shown = entries.filter((e) => (e.state === "granted") === (list === "granted"));
  const copy = async (text: string) => {
    try {
      await writeClipboardText({ text });
      toast({ kind: "success", text: t("ai_examples_copied") });
    } catch (error) {
      toast({ kind: "error", text: `${t("lan_ai_copy_failed")} ${errorText(error)}` });
    }
  };
  const status = settings.aiEnabled
    ? settings.running ? t("ai_examples_builtin") : t("lan_ai_service_unavailable")
    : t("ai_examples_off");
  return (
    <div data-testid="ai-examples">
      <Space>
        <Button size="small" onClick={onBack}>{t("ai_examples_back")}</Button>
        <Typography.Text strong>{t("ai_examples_title")}</Typography.Text>
      </Space>
      <div><Typography.Text type="secondary" data-testid="ai-examples-status">{status}</Typography.Text></div>
      <Segmented value={list} onChange={(v) => setList(v as "granted" | "ungranted")}
        options={[{ value: "granted", label: t("ai_examples_allowed") }, { value: "ungranted", label: t("ai_examples_locked") }]} />
      {shown.length === 0 && (
        <Typography.Paragraph type="secondary">{list === "granted" ? t("ai_examples_empty") : t("ai_examples_all_granted")}</Typography.Paragraph>
      )}
      <Collapse size="small" items={shown.map(({ key, state }) => ({
        key,
        label: (
          <span data-capability={key}>
            {t(`ai_capability_${key}` as MessageKey)}
            <Typography.Text type="secondary"> · {t(`ai_summary_${key}` as MessageKey)}</Typography.Text>
            {state !== "granted" && <Typography.Text type="secondary"> · {t(REASON[state])}</Typography.Text>}
          </span>
        ),
        children: EXAMPLES[key].map((example) => {
          const text = t(example);
          return (
            <div key={example} data-example={example} onDoubleClick={() => state === "granted" && void copy(text)}>
              <Typography.Text>{text}</Typography.Text>{" "}
              {state === "granted" && <Button size="small" type="link" onClick={() => void copy(text)}>{t("ai_examples_copy")}</Button>}
            </div>
          );
        }),
      }))} />
    </div>
  );
}
