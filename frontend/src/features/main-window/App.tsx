// The main window's root view: appearance and language from the settings, the frame (title bar,
// control bar, workspaces and panes) and the drawers and dialogs over it. The regions show the
// views of the view registry; window events and close to tray live here.
import { App as AntApp, Button, ConfigProvider, message as staticMessage, Modal } from "antd";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentProps } from "react";
import { applyAppearance, normalizeAccent, normalizeSurfaceStyle } from "../../appearance/tokens";
import { componentTheme } from "../../appearance/componentTheme";
import { useResolvedTheme } from "../../appearance/useResolvedTheme";
import { rememberAppearance } from "../../boot/firstPaint";
import { errorText, useFailureNotice } from "../../feedback/failureNotice";
import { reportFrontendError } from "../../boot/errors";
import { resolveLanguage, translator, type Translator } from "../../i18n/catalogue";
import { applyDocumentLanguage, componentLocale } from "../../i18n/document";
import { rememberLanguage, useShownLanguage } from "../../i18n/shownLanguage";
import { listen } from "../../ipc";
import { installRecordingHud, type HudPublisher } from "../../recording-session";
import type { HudSettings } from "../../recording-session";
import { installRecordingController, type RecordingSettings } from "../recording";
import { recordingFlushTarget } from "../capture";
import type { SettingsLoad } from "../settings";
import { useFrameSettings } from "../settings";
import { useWindowFrame } from "../../window-chrome";
import { WindowControls } from "../../window-chrome";
import { hideMainWindow, isTrayShown, setTopmost } from "./api";
import { installFeedback, toast, type Toast } from "../../feedback/toast";
import { installQuitAnswer, useQuitRisk } from "../../state/quitRisk";
import { PrivacyCheckNotice, ShortcutNoticeBar, TitleBarStatus, useFeedbackSounds } from "../settings";
import { requestSettings, SETTINGS_REQUEST } from "../../feedback/settingsRequest";
import { captureHasWork, installScreenshotListener, requestCapture } from "../capture";
import { installContentInputListeners, PathCopyNotice } from "../content-input";
import { installHistoryEventRelay } from "./historyEvents";
import { installLanClipboardNotices } from "../lan-sync";
import { diagnosticsSettingChanged } from "../capture";
import { useEngineChecks } from "../../recognition";
import { ControlBar } from "./ControlBar";
import { RecordEditors } from "../editors";
import { RegisteredView } from "../../views/registry";
import { OPEN_LAN_SYNC } from "../../feedback/transferRequests";
import { PromptChoiceDialog } from "../ocr";
import { OriginalImageViewer } from "../record-preview";
import { dropPreviewRecord } from "../../record-lists";
import { onRecordsArchived, annotationEditorGuard, setPreDeleteHook } from "../../records";
import { AnnotationHost } from "../annotation";
import { Drawers } from "./Drawers";
import { KIND_WORKSPACE, MainContent, PdfView, WORKSPACES, type Workspace } from "./MainContent";
import { installScrollbarFade } from "./scrollbars";
import { handleTopbarShortcut } from "./shortcuts";
import { isNavigationLocked, useNavigationLocked } from "../../state/navigationLock";
import { listenerSet } from "../../state/listenerSet";
import { TitleBar, type MainView } from "./TitleBar";
import type { DrawerKey } from "./topbarActions";
import "./main-window.css";
import { subscribeTagManager, subscribeTagNavigation, tagManagerRequest, takeTagNavigation } from "../../record-tags";
import { requestAiHistory } from "../../ai-operations";
import { requestGuideChat } from "../ai-assistant";
import { AI_GUIDE_REQUEST } from "../../workspace-preferences/onboardingPreferences";
import { showMainWindow } from "../../desktop/api";
import { automaticUpdateCheck, updateLanguageFor } from "../settings";
import { Onboarding } from "./Onboarding";
import { CLOSE_SUPPORT, noteSupportOpening, OPEN_SUPPORT, supportSaving, useSupportReminder } from "../support";
import { currentSettings, setSettingsNotice } from "../../app-settings";


const TRAY_HINT_KEY = "tessmark.tray-hint-seen";
const TOOLBAR_COLLAPSED_KEY = "tessmark.ocr-toolbar-collapsed";

function storedToolbarCollapsed(): boolean {
  try {
    return localStorage.getItem(TOOLBAR_COLLAPSED_KEY) === "true";
  } catch {
    return false;
  }
}

// Kept once: a new object per render would make every component of the library render again.
const TOOLTIP_CONFIG = { trigger: ["hover", "focus"] as Array<"hover" | "focus"> };
const DRAWER_CONFIG = { closable: { placement: "end" as const } };
const MODAL_CONFIG = { centered: true };

export function App() {
  const frameSettings = useFrameSettings();
  const { settings, loaded } = frameSettings;
  const theme = useResolvedTheme(settings.theme);
  const accent = normalizeAccent(settings.accent_color);
  const surface = normalizeSurfaceStyle(settings.surface_style);
  const shown = useShownLanguage(settings.language, (error) => {
    reportFrontendError("frontend_render", error);
    void staticMessage.error(translator(document.documentElement.lang)("language_load_failed"));
  });
  const language = useMemo(() => applyDocumentLanguage(document, shown), [shown]);
  const t = useMemo(() => translator(language), [language]);
  // The next start loads this language's table before its first view.
  useEffect(() => {
    if (loaded) rememberLanguage(resolveLanguage(settings.language));
  }, [loaded, settings.language]);

  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.add("app-root");
    applyAppearance(root, theme, accent, surface);
    root.classList.toggle("no-tooltips", !settings.show_tooltips);
  }, [theme, accent, surface, settings.show_tooltips]);

  // The next start paints its first frame in these colours (index.html's first-paint script).
  useEffect(() => {
    if (loaded) rememberAppearance(window, { theme: settings.theme, accent, surface });
  }, [loaded, settings.theme, accent, surface]);

  useEffect(() => installScrollbarFade(document), []);

  // Styles come from the prebuilt sheet the boot loaded (appearance/componentStyles.ts).
  const themeConfig = useMemo(() => ({ ...componentTheme(theme, accent, surface), zeroRuntime: true }), [theme, accent, surface]);
  // Dialogs opened through the library's static calls (Modal.confirm, message) render outside
  // this tree: they get the same theme and accent from here, not the library's default blue.
  useEffect(() => {
    ConfigProvider.config({
      holderRender: (children) => (
        <ConfigProvider theme={themeConfig} locale={componentLocale(language)} modal={MODAL_CONFIG}>
          {children}
        </ConfigProvider>
      ),
    });
  }, [themeConfig, language]);
  return (
    <ConfigProvider
      theme={themeConfig}
      locale={componentLocale(language)}
      direction={document.documentElement.dir === "rtl" ? "rtl" : "ltr"}
      tooltip={TOOLTIP_CONFIG}
      drawer={DRAWER_CONFIG}
      modal={MODAL_CONFIG}
    >
      <AntApp component={false}>
        <MainShell t={t} frameSettings={frameSettings} />
      </AntApp>
    </ConfigProvider>
  );
}

// Whether a tray host shows the icon, asked at start and at each close press. Only the close
// button's label shows it, so only the window controls render when it changes.
let trayShownNow = true;
const trayShownListeners = listenerSet();
function noteTrayShown(shown: boolean): void {
  if (shown === trayShownNow) return;
  trayShownNow = shown;
  trayShownListeners.notify();
}

function MainWindowControls(props: Omit<ComponentProps<typeof WindowControls>, "closeLabel">) {
  const trayShown = useSyncExternalStore(trayShownListeners.subscribe, () => trayShownNow);
  return <WindowControls {...props} closeLabel={trayShown ? "hide_to_tray" : "close"} />;
}

// The hooks that follow the whole settings record live here, so a settings write renders this
// and not the window's whole tree.
function SettingsFollowers(props: { t: Translator; settingsLoaded: boolean; supportBusy: () => boolean; openSupport: () => void }) {
  useEngineChecks();
  useFeedbackSounds(props.t, props.settingsLoaded);
  useSupportReminder(props.supportBusy, props.openSupport);
  return null;
}

// Renders again only when its translator or frame settings change, not on every settings write.
const MainShell = memo(function MainShell(props: { t: Translator; frameSettings: SettingsLoad }) {
  const { t } = props;
  const { settings, loaded: settingsLoaded, failure: settingsFailure } = props.frameSettings;
  const fail = useFailureNotice(t);
  const frame = useWindowFrame(t, true);
  const [mainView, setMainView] = useState<MainView>("instant");
  const navigationLocked = useNavigationLocked();
  const [pdfMounted, setPdfMounted] = useState(false);
  // Settings read before the first render give the start page at once (no second render).
  const [workspace, setWorkspace] = useState<Workspace>(() =>
    settingsLoaded && (WORKSPACES as string[]).includes(settings.startup_page) ? (settings.startup_page as Workspace) : "image",
  );
  const [startPageApplied, setStartPageApplied] = useState(settingsLoaded);
  // A workspace the user chose before the settings arrived is not replaced by the start page.
  const workspaceChosen = useRef(false);
  const chooseWorkspace = useCallback((next: Workspace) => {
    workspaceChosen.current = true;
    setWorkspace(next);
  }, []);
  const [openDrawer, setOpenDrawer] = useState<DrawerKey | null>(null);
  const [mounted, setMounted] = useState<Set<DrawerKey>>(new Set());
  const [topmost, setTopmostFlag] = useState(false);
  const [controlsKey, setControlsKey] = useState(0);
  const [toolbarCollapsedLocal, setToolbarCollapsedLocal] = useState(storedToolbarCollapsed);
  const [modal, contextHolder] = Modal.useModal();
  const toolbarCollapsed = settings.ocr_toolbar_collapsed ?? toolbarCollapsedLocal;
  const { message, notification } = AntApp.useApp();

  // Toasts of the flows: fixed keys replace their previous toast; persistent ones carry their action.
  // A key once shown as a notification (work in progress) stays one, so the toast of the finished
  // work replaces it there and closes by itself instead of leaving the progress on screen.
  useEffect(() => {
    const notified = new Set<string>();
    return installFeedback((toast: Toast) => {
      if (toast.visibleWindowOnly && document.visibilityState !== "visible") return;
      const lasting = toast.durationMs === 0;
      if (toast.action || lasting || (toast.key !== undefined && notified.has(toast.key))) {
        const action = toast.action;
        const key = toast.key;
        if (key !== undefined) {
          if (lasting) notified.add(key);
          else notified.delete(key);
        }
        notification[toast.kind === "loading" ? "info" : toast.kind]({
          key,
          title: toast.text,
          duration: lasting ? 0 : (toast.durationMs ?? 3000) / 1000,
          placement: "bottomRight",
          onClose: () => {
            if (key !== undefined && !lasting) notified.delete(key);
          },
          actions: action ? <Button size="small" type="primary" onClick={() => { notification.destroy(key); action.run(); }}>{action.label}</Button> : undefined,
        });
        return;
      }
      void message.open({ type: toast.kind, content: toast.text, key: toast.key, duration: (toast.durationMs ?? 3000) / 1000 });
    });
  }, [message, notification]);
  useEffect(() => setSettingsNotice((kind, text) => void message.open({ type: kind, content: text, duration: 4 })), [message]);
  useEffect(() => installQuitAnswer(), []);
  // A capture whose selection was just closed ends within a moment (its last clipboard check):
  // a quit asked meanwhile waits for it rather than asking the user.
  useQuitRisk(captureHasWork, { brief: true });

  // The shortcut listener starts once the settings have loaded.
  useEffect(() => (settingsLoaded ? installScreenshotListener() : undefined), [settingsLoaded]);
  useEffect(() => (settingsLoaded ? installContentInputListeners() : undefined), [settingsLoaded]);
  useEffect(() => installHistoryEventRelay(), []);
  useEffect(() => installLanClipboardNotices(), []);
  useEffect(() => diagnosticsSettingChanged(), [settings]);

  useEffect(() => {
    if (settingsFailure) fail("settings_load_failed", settingsFailure.error, "settings_load");
  }, [settingsFailure, fail]);

  // One automatic update check per update language and page load, once the settings allow it.
  const updateLanguage = updateLanguageFor(settings.language);
  useEffect(() => {
    if (settingsLoaded) automaticUpdateCheck(updateLanguage, settings.check_updates_on_startup);
  }, [settingsLoaded, updateLanguage, settings.check_updates_on_startup]);

  // The start page applies once, when the settings first arrive.
  useEffect(() => {
    if (!settingsLoaded || startPageApplied) return;
    setStartPageApplied(true);
    if (!workspaceChosen.current && (WORKSPACES as string[]).includes(settings.startup_page)) setWorkspace(settings.startup_page as Workspace);
  }, [settingsLoaded, startPageApplied, settings.startup_page]);

  // Deleting image records from any list asks this window first: an image open in the annotation
  // editor is not deleted under it.
  useEffect(() => setPreDeleteHook(annotationEditorGuard(t)), [t]);

  // An archived record is no longer in the list its preview was opened from.
  useEffect(() => {
    onRecordsArchived((references) => {
      for (const reference of references) dropPreviewRecord(reference.kind, reference.id);
    });
    return () => onRecordsArchived(() => {});
  }, []);

  // The tag manager asks for the records of a tag: its kind's list comes to the front and takes
  // the tag; while an action holds the navigation the request is dropped with the usual notice.
  useEffect(
    () =>
      subscribeTagNavigation((request) => {
        if (isNavigationLocked()) {
          takeTagNavigation(() => true);
          toast({ kind: "warning", text: t("content_operation_unavailable") });
          return;
        }
        setOpenDrawer(null);
        setMainView("instant");
        chooseWorkspace(KIND_WORKSPACE[request.kind]);
      }),
    [chooseWorkspace, t],
  );

  // The AI access panel opened for a history focus request stands above the dialog that asked.
  const [raisedDrawer, setRaisedDrawer] = useState<DrawerKey | null>(null);
  const open = useCallback((key: DrawerKey, byReminder = false, raised = false) => {
    if (key === "support") noteSupportOpening(byReminder);
    setMounted((set) => (set.has(key) ? set : new Set(set).add(key)));
    setOpenDrawer(key);
    setRaisedDrawer(raised ? key : null);
  }, []);

  // The transfer dialog and the device-transfer workspace open the LAN sync drawer.
  useEffect(() => {
    const onOpenLanSync = () => open("sync");
    window.addEventListener(OPEN_LAN_SYNC, onOpenLanSync);
    return () => window.removeEventListener(OPEN_LAN_SYNC, onOpenLanSync);
  }, [open]);

  // A guide-only assistant conversation: the assistant workspace comes to the front with a new one.
  useEffect(() => {
    const onGuide = () => {
      if (isNavigationLocked()) {
        toast({ kind: "warning", text: t("content_operation_unavailable") });
        return;
      }
      requestGuideChat();
      setOpenDrawer(null);
      setMainView("instant");
      chooseWorkspace("ai");
    };
    window.addEventListener(AI_GUIDE_REQUEST, onGuide);
    return () => window.removeEventListener(AI_GUIDE_REQUEST, onGuide);
  }, [chooseWorkspace, t]);

  // The recording HUD follows the session of this page and the HUD settings.
  const theme = useResolvedTheme(settings.theme);
  const hudSettings = useRef<HudSettings | null>(null);
  hudSettings.current = {
    hudEnabled: settings.recording_hud_enabled,
    hideOnCapture: settings.recording_hud_hide_on_capture,
    showTooltips: settings.show_tooltips,
    language: settings.language,
    shortcut: settings.screenshot_merge_shortcut_enabled ? settings.screenshot_merge_shortcut : "",
    theme: theme === "dark" ? "dark" : "light",
  };
  const hudPublisher = useRef<HudPublisher | null>(null);
  useEffect(() => {
    const publisher = installRecordingHud(
      () => hudSettings.current!,
      () => {
        open("settings");
        void showMainWindow().catch((error) => fail("msg_window_show_failed", error));
      },
    );
    hudPublisher.current = publisher;
    return () => {
      publisher.stop();
      hudPublisher.current = null;
    };
  }, [open]);
  // The recording toggle, finishing and the clipboard items of the running session.
  const recordingT = useRef(t);
  recordingT.current = t;
  useEffect(
    () =>
      installRecordingController({
        settings: () => currentSettings() as unknown as RecordingSettings,
        t: () => recordingT.current,
        target: recordingFlushTarget,
      }),
    [],
  );
  const hudKey = JSON.stringify(hudSettings.current);
  useEffect(() => hudPublisher.current?.republish(), [hudKey]);

  // Topmost from the back end; fresh window controls on restore or blur (clears stuck hover states).
  useEffect(() => {
    const undo: Array<Promise<() => void>> = [
      listen<boolean>("topmost-changed", (e) => setTopmostFlag(e.payload === true)),
      listen("main-window-restoring", () => setControlsKey((k) => k + 1)),
    ];
    const onBlur = () => setControlsKey((k) => k + 1);
    window.addEventListener("blur", onBlur);
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target as Element | null;
      if (target?.closest?.(".result-area, .markdown-preview, .text-paste-preview, input, textarea, [contenteditable='true']")) return;
      event.preventDefault();
    };
    document.addEventListener("contextmenu", onContextMenu);
    const onKeyDown = (event: KeyboardEvent) => handleTopbarShortcut(event);
    window.addEventListener("keydown", onKeyDown);
    // Other views ask for the AI model settings (the settings dialog's AI assistant tab).
    const onOpenAiSettings = () => requestSettings({ tab: "ai_assistant" });
    window.addEventListener("tessmark:open-ai-model-settings", onOpenAiSettings);
    // A review dialog asks for the AI history of the changes it names.
    const onOpenAiHistory = (event: Event) => {
      const changeIds = (event as CustomEvent<{ changeIds?: unknown }>).detail?.changeIds;
      requestAiHistory(Array.isArray(changeIds) ? changeIds.filter((id): id is string => typeof id === "string") : []);
      open("ai", false, true);
    };
    window.addEventListener("tessmark:open-ai-history", onOpenAiHistory);
    const onSettingsRequest = () => open("settings");
    window.addEventListener(SETTINGS_REQUEST, onSettingsRequest);
    // The About tab's support button asks for the support dialog; its answers close it.
    const onOpenSupport = () => open("support");
    window.addEventListener(OPEN_SUPPORT, onOpenSupport);
    const onCloseSupport = () => setOpenDrawer((current) => (current === "support" ? null : current));
    window.addEventListener(CLOSE_SUPPORT, onCloseSupport);
    // Record menus and tag pickers ask for the tag manager.
    let tagRequest = tagManagerRequest().sequence;
    const unsubscribeTagManager = subscribeTagManager(() => {
      const next = tagManagerRequest();
      if (next.open && next.sequence !== tagRequest) open("tags");
      tagRequest = next.sequence;
    });
    return () => {
      for (const u of undo) void u.then((f) => f());
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("contextmenu", onContextMenu);
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("tessmark:open-ai-model-settings", onOpenAiSettings);
      window.removeEventListener("tessmark:open-ai-history", onOpenAiHistory);
      window.removeEventListener(SETTINGS_REQUEST, onSettingsRequest);
      window.removeEventListener(OPEN_SUPPORT, onOpenSupport);
      window.removeEventListener(CLOSE_SUPPORT, onCloseSupport);
      unsubscribeTagManager();
    };
  }, [open]);

  const supportBusy = () => captureHasWork() || openDrawer !== null;
  const openSupportReminder = () => open("support", true);

  const toggleTopmost = () => {
    const next = !topmost;
    void setTopmost(next).then(
      () => setTopmostFlag(next),
      (error) => fail(next ? "pin_window" : "unpin_window", error),
    );
  };

  // Without a tray host the back end turns the close into the guarded quit, so the close must not
  // speak of a tray; the answer is asked again at each press because hosts come and go.
  const askTrayShown = useCallback(async () => {
    try {
      const shown = await isTrayShown();
      noteTrayShown(shown);
      return shown;
    } catch (error) {
      reportFrontendError("frontend_error", error);
      return true;
    }
  }, []);
  useEffect(() => {
    void askTrayShown();
  }, [askTrayShown]);

  const closeWindow = async (toTray: boolean) => {
    try {
      await hideMainWindow();
      if (!toTray) return;
      try {
        localStorage.setItem(TRAY_HINT_KEY, "1");
      } catch {
        // A page without storage shows the hint again next time; nothing else depends on it.
      }
    } catch (error) {
      reportFrontendError("frontend_error", error);
      modal.error({
        title: t(toTray ? "hide_to_tray" : "close"),
        content: (
          <>
            <p>{t("msg_window_hide_failed")}</p>
            <p className="failure-detail">{errorText(error)}</p>
          </>
        ),
      });
    }
  };

  const pressClose = async () => {
    if (!(await askTrayShown())) {
      void closeWindow(false);
      return;
    }
    let seen = false;
    try {
      seen = localStorage.getItem(TRAY_HINT_KEY) === "1";
    } catch {
      seen = false;
    }
    if (seen) {
      void closeWindow(true);
      return;
    }
    modal.info({ title: t("hide_to_tray"), content: t("first_hide_to_tray_hint"), onOk: () => void closeWindow(true) });
  };

  const toggleToolbar = () => {
    const next = !toolbarCollapsed;
    setToolbarCollapsedLocal(next);
    try {
      localStorage.setItem(TOOLBAR_COLLAPSED_KEY, String(next));
    } catch {
      // Kept in memory only.
    }
  };

  const showImageTools = mainView === "instant" && workspace === "image";
  const windowControls = (
    <MainWindowControls key={controlsKey} t={t} frame={frame} onClose={() => void pressClose()}
      pin={{ pinned: topmost, onToggle: toggleTopmost }} />
  );

  return (
    <div className={`app-shell${frame.maximized ? " window-maximized" : ""}`} data-platform="linux" data-main-view={mainView} data-workspace={workspace}>
      {contextHolder}
      <SettingsFollowers t={t} settingsLoaded={settingsLoaded} supportBusy={supportBusy} openSupport={openSupportReminder} />
      <TitleBar
        t={t}
        frame={frame}
        macStyle={settings.mac_style}
        settingsLoaded={settingsLoaded}
        mainView={mainView}
        mainViewLocked={navigationLocked}
        onMainView={(value) => {
          if (isNavigationLocked()) return;
          setMainView(value);
          if (value === "pdf") setPdfMounted(true);
        }}
        imageTools={showImageTools ? { collapsed: toolbarCollapsed, onToggle: toggleToolbar } : null}
        onAction={open}
        updateLanguage={updateLanguage}
        windowControls={windowControls}
        status={<TitleBarStatus t={t} />}
      />
      <ShortcutNoticeBar t={t} dialogOpen={openDrawer === "settings"} />
      <PathCopyNotice t={t} />
      <PrivacyCheckNotice t={t} dialogOpen={openDrawer === "settings"} />
      {showImageTools && !toolbarCollapsed && <ControlBar t={t} />}
      <MainContent t={t} hidden={mainView !== "instant"} workspace={workspace} onWorkspace={chooseWorkspace} />
      {pdfMounted && <PdfView t={t} hidden={mainView !== "pdf"} />}
      <Drawers t={t} mounted={mounted} open={openDrawer} raised={raisedDrawer} macStyle={settings.mac_style} onClose={() => {
        // The support dialog stays while its answer is being saved.
        if (openDrawer !== "support" || !supportSaving()) setOpenDrawer(null);
      }} />
      <RecordEditors t={t} />
      <RegisteredView name="transfer-dialog" t={t} />
      <PromptChoiceDialog t={t} />
      <OriginalImageViewer t={t} />
      <AnnotationHost t={t} macStyle={settings.mac_style} />
      {/* Loaded with the window: its tips count copies, notes and focus from the first moment. */}
      <Onboarding t={t} settingsLoaded={settingsLoaded} blocked={openDrawer !== null || mainView !== "instant"} onOpen={open}
        onTryCapture={() => void requestCapture({ keepMainWindow: true }).catch((error) => fail("frozen_capture_failed", error))} />
    </div>
  );
});
