// The settings dialog: a navigation column of tabs in four groups beside the chosen tab's
// content. Before the settings load it shows only the load notice. Requests from the main
// window (a tab, a sub-tab, the collection section, the recording panel) override the choice.
import { Badge, Button, Spin } from "antd";
import { Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../feedback/failureNotice";
import { lastSettingsRequest, SETTINGS_REQUEST, type SettingsRequest } from "../../feedback/settingsRequest";
import { getConfigDir, openFolder } from "../../desktop/api";
import type { ViewProps } from "../../views/viewProps";
import { useShortcutNotice } from "./shortcutNotice";
import { ALL_TABS, DEFAULT_SUBTABS, isShown, requestedSubtab, TAB_GROUPS, type TabKey } from "./tabRegistry";
import CollectionTab from "./tabs/CollectionTab";
import GeneralTab from "./tabs/GeneralTab";
import NotificationsTab from "./tabs/NotificationsTab";
import OcrTab from "./tabs/OcrTab";
import OutputShortcutsTab from "./tabs/OutputShortcutsTab";
import ScreenshotTab from "./tabs/ScreenshotTab";
import ShortcutsTab from "./tabs/ShortcutsTab";
import type { TabProps } from "./tabs/tabProps";
import "./settings.css";
import { useSettings } from "../../app-settings";

/** The latest version the main window's update check found, if any (set by the update check). */
export const UPDATE_AVAILABLE_EVENT = "tessmark:update-available";

function LoadNotice(props: ViewProps & { loadState: string; lastError: string; retry: () => Promise<boolean> }) {
  const { t } = props;
  const [retrying, setRetrying] = useState(false);
  const [openError, setOpenError] = useState("");
  if (props.loadState === "loading" && !retrying) return <div className="settings-load-notice" role="status"><Spin size="small" /> {t("settings_loading")}</div>;
  const retry = async () => {
    setRetrying(true);
    try {
      await props.retry();
    } finally {
      setRetrying(false);
    }
  };
  const openDir = async () => {
    setOpenError("");
    try {
      await openFolder({ path: await getConfigDir() });
    } catch (error) {
      setOpenError(t("settings_open_failed", errorText(error)));
    }
  };
  return (
    <div className="settings-load-notice" role="alert">
      <h3>{retrying ? t("settings_load_retrying") : t("settings_load_failed")}</h3>
      <p>{t("settings_load_failed_hint")} {props.lastError}</p>
      <div className="settings-load-actions">
        <Button type="primary" loading={retrying} onClick={() => void retry()}>{t("retry")}</Button>
        <Button onClick={() => void openDir()}>{t("open_settings_directory")}</Button>
      </div>
      {openError && <p className="settings-inline-error">{openError}</p>}
    </div>
  );
}

export default function SettingsView({ t, open = true }: ViewProps) {
  const store = useSettings();
  const [tab, setTab] = useState<TabKey>("general");
  const [subtabs, setSubtabs] = useState<Record<string, string>>(DEFAULT_SUBTABS);
  const [visited, setVisited] = useState<Set<TabKey>>(new Set());
  const [ring, setRing] = useState(0);
  const [focusRecording, setFocusRecording] = useState(0);
  const [latestVersion, setLatestVersion] = useState<string | null>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const navRef = useRef<HTMLElement>(null);
  const handled = useRef(0);

  const choose = useCallback((next: TabKey, subtab?: string) => {
    setTab(next);
    if (subtab) setSubtabs((s) => ({ ...s, [next]: requestedSubtab(next, subtab, s[next]) ?? s[next] }));
    setRing(0);
  }, []);

  const apply = useCallback((request: SettingsRequest) => {
    const entry = ALL_TABS.find((e) => e.key === request.tab);
    if (!entry || !isShown(entry)) return;
    setTab(entry.key);
    const sub = request.tab === "shortcuts" && !request.subtab ? "shortcuts" : request.subtab;
    setSubtabs((s) => ({ ...s, [entry.key]: requestedSubtab(entry.key, sub, s[entry.key]) ?? s[entry.key] }));
    setRing(request.collection ? Date.now() : 0);
    if (request.focus === "screenshot_recording" && entry.key === "screenshot") setFocusRecording(Date.now());
  }, []);

  // Requests: the last one made before this view mounted, then each new one.
  useEffect(() => {
    const pending = lastSettingsRequest();
    if (pending && pending.sequence !== handled.current) {
      handled.current = pending.sequence;
      apply(pending.request);
    }
    const onRequest = (event: Event) => {
      const detail = (event as CustomEvent<{ sequence: number; request: SettingsRequest }>).detail;
      if (!detail || detail.sequence === handled.current) return;
      handled.current = detail.sequence;
      apply(detail.request);
    };
    const onUpdate = (event: Event) => setLatestVersion((event as CustomEvent<string | null>).detail ?? null);
    window.addEventListener(SETTINGS_REQUEST, onRequest);
    window.addEventListener(UPDATE_AVAILABLE_EVENT, onUpdate);
    return () => {
      window.removeEventListener(SETTINGS_REQUEST, onRequest);
      window.removeEventListener(UPDATE_AVAILABLE_EVENT, onUpdate);
    };
  }, [apply]);

  // Kept-mounted tabs remember being visited while the dialog is open.
  useEffect(() => {
    if (open && store.loaded && ALL_TABS.find((e) => e.key === tab)?.keepMounted) setVisited((v) => (v.has(tab) ? v : new Set(v).add(tab)));
  }, [open, store.loaded, tab]);
  useEffect(() => {
    if (!open) setRing(0);
  }, [open]);

  // A tab or sub-tab change scrolls the content to the top.
  useEffect(() => {
    contentRef.current?.scrollTo?.({ top: 0 });
  }, [tab, subtabs[tab]]); // eslint-disable-line react-hooks/exhaustive-deps

  // When loading recovers, focus returns to the current navigation item.
  const wasLoaded = useRef(store.loaded);
  useEffect(() => {
    if (store.loaded && !wasLoaded.current) navRef.current?.querySelector<HTMLElement>("[aria-current='page']")?.focus();
    wasLoaded.current = store.loaded;
  }, [store.loaded]);

  const watchShortcuts = open && store.loaded && ((tab === "shortcuts" && subtabs.shortcuts !== "reference") || tab === "output_shortcuts" || tab === "screenshot");
  const notice = useShortcutNotice(watchShortcuts);

  if (!store.loaded) {
    return (
      <div className="settings-dialog" data-settings-state="loading">
        <LoadNotice t={t} loadState={store.loadState} lastError={store.lastError} retry={store.retryLoad} />
      </div>
    );
  }

  const props = (key: TabKey): TabProps => ({
    t,
    settings: store.settings,
    update: store.updateSetting,
    open,
    subtab: subtabs[key],
    onSubtab: (s) => setSubtabs((all) => ({ ...all, [key]: s })),
    goTo: (next, sub) => choose(next as TabKey, sub),
  });

  const render = (key: TabKey): ReactNode => {
    switch (key) {
      case "general":
        return <GeneralTab {...props(key)} />;
      case "notifications":
        return <NotificationsTab {...props(key)} />;
      case "screenshot":
        return <ScreenshotTab {...props(key)} notice={notice} focusRecording={focusRecording} />;
      case "ocr":
        return <OcrTab {...props(key)} />;
      case "paste":
        return <CollectionTab {...props(key)} ring={ring} />;
      case "shortcuts":
        return <ShortcutsTab {...props(key)} notice={watchShortcuts ? notice : null} />;
      case "output_shortcuts":
        return <OutputShortcutsTab {...props(key)} notice={watchShortcuts ? notice : null} />;
      default: {
        const Slot = ALL_TABS.find((e) => e.key === key)?.slot;
        return Slot ? <Suspense fallback={<Spin size="small" />}><Slot {...props(key)} /></Suspense> : null;
      }
    }
  };

  const kept = ALL_TABS.filter((e) => e.keepMounted && isShown(e) && visited.has(e.key) && e.key !== tab);
  return (
    <div className="settings-dialog" data-settings-tab={tab}>
      <nav ref={navRef} className="settings-nav" aria-label={t("settings_title")}>
        {TAB_GROUPS.map((group) => {
          const tabs = group.tabs.filter(isShown);
          if (tabs.length === 0) return null;
          return (
            <div key={group.label} className="settings-nav-group" role="group" aria-label={t(group.label)}>
              <div className="settings-nav-group-label">{t(group.label)}</div>
              {tabs.map((entry) => {
                const update = entry.key === "maintenance" && latestVersion;
                return (
                  <button key={entry.key} type="button" className={`settings-nav-item${entry.key === tab ? " active" : ""}`} data-settings-nav={entry.key}
                    aria-current={entry.key === tab ? "page" : undefined}
                    aria-label={update ? t("settings_maintenance_update_available", latestVersion) : undefined}
                    onClick={() => choose(entry.key)}>
                    {update ? <Badge dot>{t(entry.label)}</Badge> : t(entry.label)}
                  </button>
                );
              })}
            </div>
          );
        })}
      </nav>
      <div ref={contentRef} className="settings-content" data-settings-content={tab}>
        {render(tab)}
        {kept.map((entry) => (
          <div key={entry.key} hidden inert>
            {render(entry.key)}
          </div>
        ))}
      </div>
    </div>
  );
}
