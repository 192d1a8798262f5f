// The llama.cpp start configuration: the installed server program and the models preset (.ini)
// it starts with. Each file comes from its own file dialog; the page learns the chosen file's
// path from the back end, which matches it by name and size.
import { Button, Modal } from "antd";
import { useRef, useState } from "react";
import { errorText } from "../../../feedback/failureNotice";
import type { Translator } from "../../../i18n/catalogue";
import { resolveDroppedPaths } from "../../../desktop/api";
import { configureLlamaService } from "../api";

type Slot = "executable" | "preset";

export function LlamaStartConfig({ t, disabled }: { t: Translator; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const [paths, setPaths] = useState<Record<Slot, string>>({ executable: "", preset: "" });
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const inputs = { executable: useRef<HTMLInputElement>(null), preset: useRef<HTMLInputElement>(null) };

  const chosen = async (slot: Slot, files: FileList | null) => {
    const file = files?.[0];
    if (!file) return;
    try {
      const [path] = await resolveDroppedPaths([{ name: file.name, size: file.size }], "");
      setPaths((p) => ({ ...p, [slot]: path ?? "" }));
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
    }
  };

  const save = async () => {
    setSaving(true);
    try {
      await configureLlamaService({ executable: paths.executable, preset: paths.preset });
      setOutcome({ ok: true, text: t("llama_cpp_config_saved") });
      setOpen(false);
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
    } finally {
      setSaving(false);
    }
  };

  const picker = (slot: Slot, label: string, accept?: string) => (
    <div className="settings-llama-pick" data-llama-pick={slot}>
      <Button onClick={() => inputs[slot].current?.click()}>{label}</Button>
      <input ref={inputs[slot]} type="file" hidden accept={accept}
        onChange={(e) => {
          void chosen(slot, e.target.files);
          e.target.value = "";
        }} />
      <code className="settings-llama-path">{paths[slot] || "—"}</code>
    </div>
  );

  return (
    <>
      <Button disabled={disabled} data-llama-configure onClick={() => { setOutcome(null); setOpen(true); }}>{t("settings_llama_cpp_configure")}</Button>
      {outcome && <div className={outcome.ok ? "settings-note" : "settings-inline-error"} role={outcome.ok ? "status" : "alert"}>{outcome.text}</div>}
      <Modal open={open} title={t("settings_llama_cpp_configure")} onCancel={() => setOpen(false)} destroyOnHidden
        okText={t("save")} okButtonProps={{ disabled: !paths.executable || !paths.preset, loading: saving }} onOk={() => void save()}>
        {picker("executable", t("llama_cpp_choose_executable"))}
        {picker("preset", t("llama_cpp_choose_preset"), ".ini")}
      </Modal>
    </>
  );
}
