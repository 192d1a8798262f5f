// The main window's status areas: in the title bar the screenshot-shortcut status (only while
// there is a problem) and the clipboard-collection button with its settings popover; under
// the title bar the notice of shortcuts the system refused.
import { Button, Popover, Tooltip } from "antd";
import { CopyOutlined, WarningOutlined } from "@ant-design/icons";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { InlineNotice } from "../../feedback/InlineNotice";
import { requestSettings } from "../../feedback/settingsRequest";
import { toast } from "../../feedback/toast";
import { getScreenshotShortcutStatus, repairScreenshotShortcut, type ScreenshotShortcutStatus } from "./api";
import { shownCollection, useCollectionStatus } from "./collectionStatus";
import { displayShortcut } from "./shortcutText";
import { failureText, featureLabel, featureTab, noticeShortcut, useShortcutNotice } from "./shortcutNotice";
import { useSettings } from "../../app-settings";

type Problem = { kind: "unknown" | "conflict" | "unavailable"; shortcut: string } | null;

/** What the screenshot-shortcut status says, or null when all is well. */
export function screenshotProblem(status: ScreenshotShortcutStatus | null, readFailed: boolean, shortcut: string): Problem {
  if (readFailed || !status) return readFailed ? { kind: "unknown", shortcut } : null;
  if (status.desktopBindsKeys) return null;
  if (status.enabled && !status.registered && !status.recording && !status.repairing) {
    return { kind: status.conflict ? "conflict" : "unavailable", shortcut: status.shortcut || shortcut };
  }
  return null;
}

function ScreenshotShortcutStatusButton(props: { t: Translator }) {
  const { t } = props;
  const { settings, loaded } = useSettings();
  const active = loaded && settings.screenshot_shortcut_enabled === true;
  const [status, setStatus] = useState<ScreenshotShortcutStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [repairing, setRepairing] = useState(false);
  const read = useCallback(async () => {
    try {
      setStatus(await getScreenshotShortcutStatus());
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    if (!active) return;
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [active, read, settings.screenshot_shortcut]);
  const problem = active ? screenshotProblem(status, failed, settings.screenshot_shortcut) : null;
  const healthy = status?.registered === true && !status.recording && !status.repairing;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void read(), problem ? 2000 : healthy ? 10000 : 2000);
    return () => clearInterval(timer);
  }, [active, problem !== null, healthy, read]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!problem) return null;
  const shown = displayShortcut(problem.shortcut);
  const repair = async () => {
    setRepairing(true);
    try {
      const answer = await repairScreenshotShortcut();
      setStatus(answer);
      setFailed(false);
      if (answer?.recording) toast({ kind: "info", text: t("screenshot_shortcut_status_recording") });
      else if (answer?.registered) toast({ kind: "success", text: t("screenshot_shortcut_status_restored") });
    } catch {
      await read();
      toast({ kind: "warning", text: status?.conflict ? t("screenshot_shortcut_status_conflict", shown) : t("screenshot_shortcut_status_still_failed") });
    } finally {
      setRepairing(false);
    }
  };
  const label = repairing ? t("screenshot_shortcut_status_repairing", shown) : t(`screenshot_shortcut_status_${problem.kind}`, shown);
  return (
    <Tooltip title={label}>
      <Button size="small" danger type="text" className="topbar-screenshot-status" data-screenshot-status={problem.kind} icon={<WarningOutlined />}
        loading={repairing} aria-label={label} onClick={() => void repair()} />
    </Tooltip>
  );
}

// The card's code (the settings' controls) is not needed for the window's first view: it loads
// once the view is up, so the first opening finds it.
const loadCollectionCard = () => import("./tabs/CollectionTab").then((m) => ({ default: m.CollectionCard }));
const CollectionCard = lazy(loadCollectionCard);

function CollectionStatusButton(props: { t: Translator }) {
  const { t } = props;
  const s = useSettings();
  const store = useCollectionStatus();
  const shown = shownCollection(store, s.settings, store.status === null && !store.unavailable && store.checking);
  useEffect(() => {
    const timer = window.setTimeout(() => void loadCollectionCard().catch(() => undefined), 1000);
    return () => window.clearTimeout(timer);
  }, []);
  if (!s.loaded) return null;
  const tabProps = { t, settings: s.settings, update: s.updateSetting, open: true };
  // A narrow window shows the icon only: the accessible name keeps the state.
  const label = t(shown.label);
  return (
    <Popover trigger="click" placement="bottomRight" content={<div className="collection-popover"><Suspense fallback={null}><CollectionCard p={tabProps} /></Suspense></div>}>
      <Button size="small" type="text" className={`topbar-collection-status state-${shown.state}`} data-collection-status={shown.state}
        aria-label={label} icon={<CopyOutlined />}>
        {label}
      </Button>
    </Popover>
  );
}

/** The status areas inside the title bar's action area. */
export function TitleBarStatus(props: { t: Translator }) {
  return (
    <span className="topbar-status" data-no-drag>
      <ScreenshotShortcutStatusButton t={props.t} />
      <CollectionStatusButton t={props.t} />
    </span>
  );
}

/** The notice of refused shortcuts, under the title bar; while the settings dialog is open, its
 * shortcut rows say it instead, so the user reads it once. */
export function ShortcutNoticeBar(props: { t: Translator; dialogOpen?: boolean }) {
  const { t } = props;
  const { loaded } = useSettings();
  const [visible, setVisible] = useState(typeof document === "undefined" || document.visibilityState === "visible");
  const notice = useShortcutNotice(loaded && visible && !props.dialogOpen);
  const retrying = useRef(false);
  useEffect(() => {
    const onVisible = () => setVisible(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, []);
  const failures = notice.notice?.failures ?? [];
  if (!loaded || props.dialogOpen || (!notice.failed && failures.length === 0 && !notice.notice?.hasOtherErrors)) return null;
  const title = notice.failed ? t("shortcut_notice_query_failed") : failures.length > 0 ? t("shortcut_notice_title", String(failures.length)) : t("shortcut_notice_unavailable");
  const tabs = [...new Set(failures.map((f) => featureTab(f.feature ?? "")))];
  const openKey = { shortcuts: "shortcut_notice_open_common", output_shortcuts: "shortcut_notice_open_output", screenshot: "shortcut_notice_open_screenshot" } as const;
  return (
    <div className="shortcut-notice-bar" data-shortcut-notice="">
      <InlineNotice type="warning" title={title}
        description={
          <>
            {failures.map((f, i) => (
              <div key={i}>
                <Button type="link" size="small" data-notice-feature={f.feature} onClick={() => requestSettings({ tab: featureTab(f.feature ?? "") })}>
                  {t(failureText(f.reason), t(featureLabel(f.feature ?? "")), noticeShortcut(f.shortcut))}
                </Button>
              </div>
            ))}
            {notice.notice?.hasOtherErrors && <div>{t("shortcut_notice_other_errors")}</div>}
            <div>{t("shortcut_notice_help")}</div>
            {notice.notice?.hasActiveShortcuts && <div>{t("shortcut_notice_others_work")}</div>}
          </>
        }
        action={
          <span>
            {tabs.map((tab) => (
              <Button key={tab} size="small" onClick={() => requestSettings({ tab })}>{t(openKey[tab as keyof typeof openKey] ?? "shortcut_notice_open_common")}</Button>
            ))}
            <Button size="small" type="primary" onClick={() => {
              if (retrying.current) return;
              retrying.current = true;
              void notice.retry().finally(() => (retrying.current = false));
            }}>{t("shortcut_notice_retry")}</Button>
          </span>
        } />
    </div>
  );
}
