// The first-run guide of the main window (three steps, shown until finished or skipped) and the
// occasional one-line tips after it. The state lives in the back end; every save carries the
// revision of the state it was based on, and a refused save reloads it.
import { Button, Checkbox, Modal, Space, Steps, Switch, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { errorText, shownByCallee } from "../../feedback/failureNotice";
import { getOnboarding, noteOnboardingCopy, saveOnboarding, type OnboardingPreferences, type OnboardingSnapshot } from "../../workspace-preferences/api";
import { DEVICE_TIP_FOCUS_MS, featuresFor, ROLES, startingChanges, TIP_SPACING_MS, TIP_STALE_MS, type Feature, type StartingChange } from "./onboardingRules";
import { DEVICE_SEEN, openAiGuide } from "../../workspace-preferences/onboardingPreferences";
import { useAssistantReady } from "../../assistant-state";
import type { DrawerKey } from "./topbarActions";
import { currentSettings, updateSetting } from "../../app-settings";
import { useWorkspace } from "../../recognition";
import { requestSettings, type SettingsRequest } from "../../feedback/settingsRequest";

type Tip = "copy" | "devices" | "organize" | "notes";
const TIP_TEXT: Record<Tip, MessageKey> = { copy: "onboarding_tip_copy", devices: "onboarding_tip_devices", organize: "onboarding_tip_organize", notes: "onboarding_tip_notes" };
const FEATURE_PLACE: Record<Feature, DrawerKey> = {
  ocr: "settings", pdf: "settings", mirror: "settings", organize: "tags", mcp: "ai", ai: "settings", devices: "sync", collect: "settings",
};
// The settings tab each feature's hint names ("Settings › OCR" opens the OCR tab).
const FEATURE_SETTINGS: Partial<Record<Feature, SettingsRequest>> = {
  ocr: { tab: "ocr" }, ai: { tab: "ai_assistant" }, collect: { tab: "paste", collection: true }, mirror: { tab: "data" },
};
const DEMO_STAGES_MS = [800, 1900, 3000];

export interface OnboardingProps {
  t: Translator;
  settingsLoaded: boolean;
  /** A drawer or dialog is open, or another view than the content tools shows. */
  blocked: boolean;
  onOpen: (place: DrawerKey) => void;
  onTryCapture: () => void;
}

export function Onboarding({ t, settingsLoaded, blocked, onOpen, onTryCapture }: OnboardingProps) {
  const [snapshot, setSnapshot] = useState<OnboardingSnapshot | null>(null);
  const [open, setOpen] = useState(false);
  const [step, setStep] = useState(0);
  const [roles, setRoles] = useState<string[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [resumable, setResumable] = useState(false);
  const [confirm, setConfirm] = useState<StartingChange[] | null>(null);
  const [tip, setTip] = useState<{ id: Tip; shownAt: number } | null>(null);
  const nextTipAt = useRef(0);
  // "Take a screenshot yourself" closed the guide; it comes back once that capture has ended.
  const awaitingCapture = useRef(false);
  // The guide's own capture came back with an image: step 2 shows its result.
  const [tried, setTried] = useState(false);
  // The dialog takes clicks once its opening animation has settled.
  const [settled, setSettled] = useState(false);
  // Since when the window has had focus (null while it has none).
  const focusedSince = useRef<number | null>(document.hasFocus() ? Date.now() : null);
  // The guide offers the assistant only while it is on and has a key.
  const assistantReady = useAssistantReady(open);

  const load = useCallback(async (reopen = false) => {
    try {
      const loaded = await getOnboarding();
      setFailure(null);
      setSnapshot(loaded);
      setRoles(loaded.preferences.roles);
      if (!loaded.preferences.completed || reopen) {
        setStep(0);
        setOpen(true);
      }
      return loaded;
    } catch (error) {
      setFailure(errorText(error));
      return null;
    }
  }, []);

  useEffect(() => {
    if (settingsLoaded) void load();
  }, [settingsLoaded, load]);

  // Saves the given preferences over the state the snapshot came from (or `base`, an answer newer
  // than the snapshot this render holds); a stale one reloads.
  const save = useCallback(async (change: Partial<OnboardingPreferences>, base?: OnboardingSnapshot) => {
    const from = base ?? snapshot;
    if (!from) return null;
    setSaving(true);
    try {
      const saved = await saveOnboarding({ preferences: { ...from.preferences, ...change }, revision: from.revision });
      setSnapshot(saved);
      setFailure(null);
      window.dispatchEvent(new CustomEvent("tessmark:onboarding-changed", { detail: { snapshot: saved, resetTips: false } }));
      return saved;
    } catch (error) {
      setFailure(errorText(error));
      if (errorText(error) === "onboarding_changed") void load();
      return null;
    } finally {
      setSaving(false);
    }
  }, [snapshot, load]);

  useEffect(() => {
    const reopen = () => void load(true);
    const changed = (event: Event) => {
      const detail = (event as CustomEvent<{ snapshot?: OnboardingSnapshot }>).detail;
      if (detail?.snapshot) setSnapshot(detail.snapshot);
    };
    window.addEventListener("tessmark:open-onboarding", reopen);
    window.addEventListener("tessmark:onboarding-changed", changed);
    return () => {
      window.removeEventListener("tessmark:open-onboarding", reopen);
      window.removeEventListener("tessmark:onboarding-changed", changed);
    };
  }, [load]);

  useEffect(() => {
    const onCapture = (event: Event) => {
      if (!awaitingCapture.current) return;
      awaitingCapture.current = false;
      const image = (event as CustomEvent<{ image?: boolean }>).detail?.image === true;
      setResumable(false);
      // The guide stays at this step with the capture's result; the user goes on from there.
      // A cancelled capture may be tried again.
      setTried(image);
      setStep(1);
      setOpen(true);
    };
    window.addEventListener("tessmark:capture-finished", onCapture);
    return () => window.removeEventListener("tessmark:capture-finished", onCapture);
  }, []);

  const finishWith = async (finalRoles: string[]) => {
    if (await save({ completed: true, roles: finalRoles })) {
      setOpen(false);
      setConfirm(null);
    }
  };

  const finish = () => {
    const changes = roles.length ? startingChanges(roles, currentSettings()) : [];
    if (changes.length) setConfirm(changes);
    else void finishWith(roles);
  };

  // Sets the starting settings one by one; on a failure the ones already set go back.
  const applyChanges = async (changes: StartingChange[]) => {
    const before = currentSettings() as Record<string, unknown>;
    const done: StartingChange[] = [];
    try {
      for (const change of changes) {
        if (!(await updateSetting(change.key, change.value))) throw new Error(t("settings_save_failed"));
        done.push(change);
      }
    } catch (error) {
      for (const change of done.reverse()) await updateSetting(change.key, before[change.key]).catch(shownByCallee);
      setFailure(errorText(error));
      return;
    }
    await finishWith(roles);
  };

  // A settings place opens at the tab the guide names; a bare "settings" would show the last one.
  const leaveFor = (place: DrawerKey, request?: SettingsRequest) => {
    setOpen(false);
    setResumable(true);
    if (request) requestSettings(request);
    else onOpen(place);
  };

  // Tips: only after the guide, with tips on, one at a time, spaced, in a free and focused window.
  const offerTip = useCallback((id: Tip, base?: OnboardingSnapshot) => {
    const current = base ?? snapshot;
    const prefs = current?.preferences;
    if (!prefs || !prefs.completed || !prefs.tipsEnabled || prefs.dismissedTips.includes(id)) return;
    if (tip || saving || blocked || open || Date.now() < nextTipAt.current) return;
    if (document.visibilityState !== "visible" || !document.hasFocus()) return;
    nextTipAt.current = Date.now() + TIP_SPACING_MS;
    setTip({ id, shownAt: Date.now() });
    void save({ dismissedTips: [...prefs.dismissedTips, id] }, current ?? undefined);
  }, [snapshot, tip, saving, blocked, open, save]);

  useEffect(() => {
    const onCopy = () => {
      void noteOnboardingCopy().then((counted) => {
        setSnapshot(counted);
        const textOutput = ["ocr_markdown", "ocr_plaintext"].includes(String(currentSettings().screenshot_copy_mode));
        // The count's answer is newer than the snapshot this listener saw: the tip is saved over it.
        if (counted.preferences.copyCount >= 3 && !textOutput) offerTip("copy", counted);
      }, (error) => setFailure(errorText(error)));
    };
    const onNote = () => offerTip("notes");
    const onOrganize = () => {
      const mirror = (currentSettings() as Record<string, unknown>).markdown_mirror_enabled;
      if (mirror !== true) offerTip("organize");
    };
    const onDevice = () => {
      if (focusedSince.current !== null && Date.now() - focusedSince.current >= DEVICE_TIP_FOCUS_MS) offerTip("devices");
    };
    const onFocus = () => {
      focusedSince.current = Date.now();
      setTip((shown) => (shown && Date.now() - shown.shownAt >= TIP_STALE_MS ? null : shown));
    };
    const onBlur = () => {
      focusedSince.current = null;
    };
    window.addEventListener("tessmark:onboarding-copy", onCopy);
    window.addEventListener(DEVICE_SEEN, onDevice);
    window.addEventListener("blur", onBlur);
    window.addEventListener("tessmark:onboarding-note", onNote);
    window.addEventListener("tessmark:onboarding-organize", onOrganize);
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("tessmark:onboarding-copy", onCopy);
      window.removeEventListener(DEVICE_SEEN, onDevice);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("tessmark:onboarding-note", onNote);
      window.removeEventListener("tessmark:onboarding-organize", onOrganize);
      window.removeEventListener("focus", onFocus);
    };
  }, [offerTip]);

  const tipTarget: Partial<Record<Tip, DrawerKey>> = { copy: "settings", devices: "sync", organize: "settings" };
  const prefs = snapshot?.preferences;
  const steps = [
    { title: t("onboarding_step_role"), body: <RoleStep t={t} roles={roles} onRoles={setRoles} /> },
    { title: t("onboarding_step_capture"), body: <CaptureStep t={t} tried={tried} onSettings={() => leaveFor("settings", { tab: "shortcuts" })}
      onTry={() => { setTried(false); awaitingCapture.current = true; onTryCapture(); }} /> },
    {
      title: t("onboarding_step_more"),
      body: (
        <Space direction="vertical" style={{ width: "100%" }}>
          <div className="onboarding-features">
            {featuresFor(roles).map((f) => (
              <Button key={f} className="onboarding-feature" data-onboarding-feature={f} onClick={() => leaveFor(FEATURE_PLACE[f], FEATURE_SETTINGS[f])}>
                <strong>{t(`onboarding_feature_${f}` as MessageKey)}</strong>
                <span className="onboarding-hint">{t(`onboarding_feature_${f}_path` as MessageKey)}</span>
              </Button>
            ))}
            {assistantReady && (
              <Button data-onboarding-ask-ai onClick={() => { setOpen(false); setResumable(true); openAiGuide(); }}>{t("onboarding_ask_ai")}</Button>
            )}
          </div>
          <Space>
            <Button disabled={!prefs || saving} onClick={() => void save({ dismissedTips: [], copyCount: 0 })}>{t("onboarding_reset_tips")}</Button>
            <Switch checked={prefs?.tipsEnabled ?? true} disabled={!prefs || saving} onChange={(on) => void save({ tipsEnabled: on })} />
            <span>{t("onboarding_tips_label")}</span>
          </Space>
        </Space>
      ),
    },
  ];
  const last = step === steps.length - 1;

  return (
    <>
      {prefs && <span hidden data-onboarding-completed={String(prefs.completed)} />}
      <Modal open={open} width={760} centered maskClosable={false} closable={false} keyboard={false}
        className={`onboarding-dialog${settled ? "" : " onboarding-unsettled"}`} afterOpenChange={setSettled}
        title={<span className="onboarding-title">{t("app_title")} · {t("onboarding_title")}</span>}
        footer={
          <Space>
            <Button data-onboarding="skip" disabled={saving || !snapshot} onClick={() => void finishWith(snapshot?.preferences.roles ?? [])}>{t("onboarding_skip")}</Button>
            {step > 0 && <Button data-onboarding="back" onClick={() => setStep(step - 1)}>{t("onboarding_back")}</Button>}
            {!last && (
              <Button type="primary" data-onboarding="next" onClick={() => setStep(step + 1)}>
                {step === 0 && roles.length === 0 ? t("onboarding_browse") : t("onboarding_next")}
              </Button>
            )}
            {last && <Button type="primary" data-onboarding="finish" loading={saving} disabled={!snapshot} onClick={finish}>{t("onboarding_finish")}</Button>}
          </Space>
        }>
        <Steps size="small" current={step} items={steps.map((s) => ({ title: s.title }))} />
        <div className="onboarding-body">
          <Typography.Title level={5}>{t(`onboarding_heading_${step}` as MessageKey)}</Typography.Title>
          <Typography.Paragraph type="secondary">{t(`onboarding_description_${step}` as MessageKey)}</Typography.Paragraph>
          {steps[step].body}
        </div>
        {failure && <OnboardingFailure t={t} detail={failure} onRetry={() => void load(open)} />}
      </Modal>
      <Modal open={confirm !== null} title={t("onboarding_apply_title")} okText={t("onboarding_apply")} cancelText={t("onboarding_back")}
        onOk={() => confirm && void applyChanges(confirm)} onCancel={() => setConfirm(null)} confirmLoading={saving}>
        <p>{t("onboarding_apply_hint")}</p>
        <ul>{confirm?.map((c) => <li key={c.key}>{t(`onboarding_change_${c.key}` as MessageKey)}</li>)}</ul>
      </Modal>
      {!open && failure && !snapshot && settingsLoaded && <OnboardingFailure t={t} detail={failure} onRetry={() => void load()} floating />}
      {!open && resumable && prefs && !prefs.completed && (
        <Button className="onboarding-resume" size="small" type="primary" onClick={() => { setResumable(false); setOpen(true); }}>{t("onboarding_resume")}</Button>
      )}
      {tip && (
        <div className="onboarding-tip" role="status" data-onboarding-tip={tip.id}>
          <span>{t(TIP_TEXT[tip.id])}</span>
          {tipTarget[tip.id] && <Button size="small" type="link" onClick={() => { setTip(null); onOpen(tipTarget[tip.id]!); }}>{t("onboarding_tip_open")}</Button>}
          <Button size="small" type="text" onClick={() => setTip(null)}>{t("onboarding_tip_dismiss")}</Button>
        </div>
      )}
    </>
  );
}

function OnboardingFailure(props: { t: Translator; detail: string; onRetry: () => void; floating?: boolean }) {
  return (
    <div className={`onboarding-failure${props.floating ? " floating" : ""}`} role="alert">
      <Typography.Text type="danger">{props.t("onboarding_error")}</Typography.Text>
      <Typography.Text type="secondary" className="failure-detail">{props.detail}</Typography.Text>
      <Button size="small" onClick={props.onRetry}>{props.t("retry")}</Button>
    </div>
  );
}

function RoleStep(props: { t: Translator; roles: string[]; onRoles: (roles: string[]) => void }) {
  const { t } = props;
  return (
    <Checkbox.Group className="onboarding-roles" value={props.roles} onChange={(v) => props.onRoles(v as string[])}>
      {ROLES.map((role) => (
        <Checkbox key={role} value={role} data-onboarding-role={role}>
          <strong>{t(`onboarding_role_${role}` as MessageKey)}</strong>
          <div className="onboarding-hint">{t(`onboarding_role_${role}_hint` as MessageKey)}</div>
        </Checkbox>
      ))}
    </Checkbox.Group>
  );
}

function CaptureStep(props: { t: Translator; tried: boolean; onSettings: () => void; onTry: () => void }) {
  const { t } = props;
  const [stage, setStage] = useState(0);
  const [run, setRun] = useState(0);
  useEffect(() => {
    setStage(0);
    const timers = DEMO_STAGES_MS.map((ms, i) => window.setTimeout(() => setStage(i + 1), ms));
    return () => timers.forEach((id) => window.clearTimeout(id));
  }, [run]);
  const shortcut = String(currentSettings().screenshot_shortcut ?? "");
  return (
    <Space direction="vertical" style={{ width: "100%" }}>
      <div className="onboarding-demo" data-demo-stage={stage}>
        <div className={stage >= 1 ? "onboarding-sample selected" : "onboarding-sample"}>
          <span className="onboarding-hint">{t("onboarding_sample_title")}</span>
          <div>{t("onboarding_sample_text")}</div>
        </div>
        {/* Every line is laid out from the start, so the dialog keeps its size while the demo plays. */}
        <div className="onboarding-hint" style={shownFrom(stage, 0, 0)}>{t("onboarding_demo_waiting")}</div>
        <div style={shownFrom(stage, 1)}>{t("onboarding_action_capture")}</div>
        <div style={shownFrom(stage, 2)}>{t("onboarding_action_recognize")}</div>
        <div className="onboarding-result" style={shownFrom(stage, 2)}><span className="onboarding-hint">{t("onboarding_demo_result")}</span> {t("onboarding_sample_text")}</div>
        <div style={shownFrom(stage, 3)}>{t("onboarding_action_copy")} · <span className="onboarding-hint">{t("onboarding_demo_copied")}</span></div>
        <Button size="small" type="link" onClick={() => setRun(run + 1)}>{t("onboarding_replay")}</Button>
      </div>
      <Space>
        <span>{t("onboarding_shortcut")}: <kbd>{shortcut || t("onboarding_shortcut_off")}</kbd></span>
        <Button size="small" type="link" data-onboarding="shortcut-settings" onClick={props.onSettings}>{t("shortcut_context_shortcut_settings")}</Button>
      </Space>
      <Button type="primary" data-onboarding="try-capture" onClick={props.onTry}>{t("onboarding_try_capture")}</Button>
      {props.tried && <TriedCapture t={t} />}
    </Space>
  );
}

// Visible from demo stage `from` (through `until`); hidden lines keep their place.
function shownFrom(stage: number, from: number, until = Infinity): { visibility: "visible" | "hidden" } {
  return { visibility: stage >= from && stage <= until ? "visible" : "hidden" };
}

/** What the guide's own capture gave: its recognised text once it is there. */
function TriedCapture({ t }: { t: Translator }) {
  const ws = useWorkspace();
  const text = ws.resultText || ws.lastRecord?.result || "";
  return (
    <div className="onboarding-result" data-onboarding-tried>
      <span className="onboarding-hint">{t("onboarding_tried_result")}</span>{" "}
      {ws.recognising || !text ? <span className="onboarding-hint">{t("onboarding_tried_recognising")}</span> : text}
    </div>
  );
}
