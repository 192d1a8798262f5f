// The main window's root view: the frame (title bar, control bar, workspaces and panes),
// appearance and language from the settings, close to tray and the top-bar shortcuts.
// The views inside the regions come with their own modules; here they are placeholders.
import {
  AppstoreOutlined,
  BarChartOutlined,
  BlockOutlined,
  BorderOutlined,
  CloseOutlined,
  HeartOutlined,
  InboxOutlined,
  MinusOutlined,
  PushpinFilled,
  PushpinOutlined,
  RobotOutlined,
  SettingOutlined,
  StarOutlined,
  SyncOutlined,
  TagsOutlined,
} from "@ant-design/icons";
import { Button, ConfigProvider, Drawer, Empty, Modal, Segmented, Select, Switch, Tabs, Tag, Tooltip } from "antd";
import { useCallback, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { applyAppearance, normalizeAccent, normalizeSurfaceStyle } from "../appearance/tokens";
import { componentTheme } from "../appearance/componentTheme";
import { translator, type Translator } from "../i18n/catalogue";
import { applyDocumentLanguage, componentLocale } from "../i18n/document";
import { getCurrentWindow, invoke, listen } from "../ipc";
import { useResolvedTheme } from "./appearance";
import { FullScreenDrawer } from "./FullScreenDrawer";
import { LazyPanelBoundary } from "./LazyPanelBoundary";
import { DEFAULT_FRAME_SETTINGS, TEST_SETTINGS_EVENT, loadFrameSettings, type FrameSettings } from "./settings";
import { installScrollbarFade } from "./scrollbars";
import { handleTopbarShortcut } from "./shortcuts";

type MainView = "instant" | "pdf";
type Workspace = "image" | "paste" | "path" | "transfer" | "ai";
type ResultTab = "result" | "history";
type DrawerKey = "ai" | "stats" | "favorites" | "archive" | "tags" | "sync" | "support" | "settings";

// Whole-window drawers with their own title bar; the others are side drawers or dialogs.
const FULL_SCREEN_DRAWERS: DrawerKey[] = ["stats", "favorites", "archive"];
const WORKSPACES: Workspace[] = ["image", "paste", "path", "transfer", "ai"];
const TRAY_HINT_KEY = "tessmark.tray-hint-seen";
const TOOLBAR_COLLAPSED_KEY = "tessmark.ocr-toolbar-collapsed";

// Top-bar actions: key, Alt+digit, label key, icon.
const TOPBAR_ACTIONS: Array<{ key: DrawerKey; digit: number; label: string; icon: ReactNode }> = [
  { key: "ai", digit: 1, label: "lan_ai_title", icon: <RobotOutlined /> },
  { key: "stats", digit: 2, label: "stats_title", icon: <BarChartOutlined /> },
  { key: "favorites", digit: 3, label: "favorites_title", icon: <StarOutlined /> },
  { key: "archive", digit: 4, label: "archive_browser_title", icon: <InboxOutlined /> },
  { key: "tags", digit: 5, label: "tag_manage", icon: <TagsOutlined /> },
  { key: "sync", digit: 6, label: "lan_sync_title", icon: <SyncOutlined /> },
  { key: "support", digit: 7, label: "payment_reward", icon: <HeartOutlined /> },
  { key: "settings", digit: 8, label: "settings", icon: <SettingOutlined /> },
];

function storedToolbarCollapsed(): boolean {
  try {
    return localStorage.getItem(TOOLBAR_COLLAPSED_KEY) === "true";
  } catch {
    return false;
  }
}

function useFrameSettings(): { settings: FrameSettings; loaded: boolean } {
  const [state, setState] = useState<{ settings: FrameSettings; loaded: boolean }>({
    settings: DEFAULT_FRAME_SETTINGS,
    loaded: false,
  });
  useEffect(() => {
    let generation = 0;
    const load = () => {
      const mine = ++generation;
      void loadFrameSettings().then((result) => {
        if (mine === generation) setState(result);
      });
    };
    load();
    // TEST-ONLY (see TEST_SETTINGS_EVENT): reload from the back end, or patch in memory.
    const onTestSettings = (event: Event) => {
      const detail = (event as CustomEvent).detail ?? {};
      if (detail.reload === true) load();
      else setState((current) => ({ ...current, settings: { ...current.settings, ...detail } }));
    };
    window.addEventListener(TEST_SETTINGS_EVENT, onTestSettings);
    return () => {
      generation += 1;
      window.removeEventListener(TEST_SETTINGS_EVENT, onTestSettings);
    };
  }, []);
  return state;
}

export function App() {
  const { settings, loaded } = useFrameSettings();
  const theme = useResolvedTheme(settings.theme);
  const accent = normalizeAccent(settings.accent_color);
  const surface = normalizeSurfaceStyle(settings.surface_style);
  const language = useMemo(() => applyDocumentLanguage(document, settings.language), [settings.language]);
  const t = useMemo(() => translator(language), [language]);

  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.add("app-root");
    applyAppearance(root, theme, accent, surface);
    root.classList.toggle("no-tooltips", !settings.show_tooltips);
  }, [theme, accent, surface, settings.show_tooltips]);

  useEffect(() => installScrollbarFade(document), []);

  const themeConfig = useMemo(() => componentTheme(theme, accent, surface), [theme, accent, surface]);
  return (
    <ConfigProvider
      theme={themeConfig}
      locale={componentLocale(language)}
      direction={document.documentElement.dir === "rtl" ? "rtl" : "ltr"}
      tooltip={{ trigger: ["hover", "focus"] }}
      drawer={{ closable: { placement: "end" } }}
      modal={{ centered: true }}
    >
      <MainShell t={t} settings={settings} settingsLoaded={loaded} />
    </ConfigProvider>
  );
}

function MainShell(props: { t: Translator; settings: FrameSettings; settingsLoaded: boolean }) {
  const { t, settings, settingsLoaded } = props;
  const current = useMemo(() => getCurrentWindow(), []);
  const [mainView, setMainView] = useState<MainView>("instant");
  const [pdfMounted, setPdfMounted] = useState(false);
  const [workspace, setWorkspace] = useState<Workspace>("image");
  const [startPageApplied, setStartPageApplied] = useState(false);
  const [resultTab, setResultTab] = useState<ResultTab>("history");
  const [openDrawer, setOpenDrawer] = useState<DrawerKey | null>(null);
  const [mounted, setMounted] = useState<Set<DrawerKey>>(new Set());
  const [topmost, setTopmost] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [controlsKey, setControlsKey] = useState(0);
  const [toolbarCollapsedLocal, setToolbarCollapsedLocal] = useState(storedToolbarCollapsed);
  const [ocrEnabled, setOcrEnabled] = useState(settings.ocr_enabled);
  const [copyMode, setCopyMode] = useState(settings.screenshot_copy_mode);
  const [modal, contextHolder] = Modal.useModal();
  const toolbarCollapsed = settings.ocr_toolbar_collapsed ?? toolbarCollapsedLocal;

  useEffect(() => setOcrEnabled(settings.ocr_enabled), [settings.ocr_enabled]);
  useEffect(() => setCopyMode(settings.screenshot_copy_mode), [settings.screenshot_copy_mode]);

  // The start page applies once, when the settings first arrive.
  useEffect(() => {
    if (!settingsLoaded || startPageApplied) return;
    setStartPageApplied(true);
    if ((WORKSPACES as string[]).includes(settings.startup_page)) setWorkspace(settings.startup_page as Workspace);
  }, [settingsLoaded, startPageApplied, settings.startup_page]);

  const open = useCallback((key: DrawerKey) => {
    setMounted((set) => (set.has(key) ? set : new Set(set).add(key)));
    setOpenDrawer(key);
  }, []);

  // Window state: topmost from the back end, maximized from resizes, fresh controls on restore or blur.
  useEffect(() => {
    const undo: Array<Promise<() => void>> = [
      listen<boolean>("topmost-changed", (e) => setTopmost(e.payload === true)),
      listen("main-window-restoring", () => setControlsKey((k) => k + 1)),
    ];
    const refreshMaximized = () => void current.isMaximized().then((value) => setMaximized(value === true), () => {});
    const onBlur = () => setControlsKey((k) => k + 1);
    refreshMaximized();
    window.addEventListener("resize", refreshMaximized);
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
    const onOpenAiSettings = () => open("settings");
    window.addEventListener("tessmark:open-ai-model-settings", onOpenAiSettings);
    return () => {
      for (const u of undo) void u.then((f) => f());
      window.removeEventListener("resize", refreshMaximized);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("contextmenu", onContextMenu);
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("tessmark:open-ai-model-settings", onOpenAiSettings);
    };
  }, [current, open]);


  const toggleTopmost = () => {
    const next = !topmost;
    void invoke("set_topmost", { topmost: next }).then(() => setTopmost(next), () => {});
  };

  const hideToTray = async () => {
    try {
      await invoke("hide_main_window");
      try {
        localStorage.setItem(TRAY_HINT_KEY, "1");
      } catch {
        // A page without storage shows the hint again next time; nothing else depends on it.
      }
    } catch {
      modal.error({ title: t("hide_to_tray"), content: t("msg_window_hide_failed") });
    }
  };

  const pressClose = () => {
    let seen = false;
    try {
      seen = localStorage.getItem(TRAY_HINT_KEY) === "1";
    } catch {
      seen = false;
    }
    if (seen) {
      void hideToTray();
      return;
    }
    modal.info({ title: t("hide_to_tray"), content: t("first_hide_to_tray_hint"), onOk: () => void hideToTray() });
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
  const mac = settings.mac_style;

  const windowControls = (
    <div className="window-controls" key={controlsKey} data-no-drag>
      <Tooltip title={topmost ? t("unpin_window") : t("pin_window")}>
        <Button type="text" className="window-pin" aria-label={topmost ? t("unpin_window") : t("pin_window")} aria-pressed={topmost}
          icon={topmost ? <PushpinFilled /> : <PushpinOutlined />} onClick={toggleTopmost} />
      </Tooltip>
      <Button type="text" className="window-minimize" aria-label={t("minimize")} icon={<MinusOutlined />}
        onClick={() => void current.minimize().catch(() => {})} />
      <Button type="text" className="window-maximize" aria-label={maximized ? t("restore") : t("maximize")}
        icon={maximized ? <BlockOutlined /> : <BorderOutlined />}
        onClick={() => void current.toggleMaximize().then(() => current.isMaximized()).then((v) => setMaximized(v === true), () => {})} />
      <Button type="text" className="window-close" aria-label={t("hide_to_tray")} icon={<CloseOutlined />} onClick={pressClose} />
    </div>
  );

  const startDrag = (event: React.MouseEvent) => {
    if (event.button !== 0 || (event.target as Element).closest("[data-no-drag], button, input, .ant-segmented, .ant-select")) return;
    void current.startDragging().catch(() => {});
  };
  const dragDoubleClick = (event: React.MouseEvent) => {
    if ((event.target as Element).closest("[data-no-drag], button, input, .ant-select")) return;
    void current.toggleMaximize().catch(() => {});
  };

  return (
    <div className={`app-shell${maximized ? " window-maximized" : ""}`} data-platform="linux" data-main-view={mainView} data-workspace={workspace}>
      {contextHolder}
      <header className={`topbar${mac ? " mac-style" : ""}`} data-drag-region="deep" onMouseDown={startDrag} onDoubleClick={dragDoubleClick}>
        <div className="topbar-title">{t("app_title")}</div>
        <div className="topbar-navigation" data-no-drag onDoubleClick={() => void current.toggleMaximize().catch(() => {})}>
          <Segmented<MainView>
            size="small"
            value={mainView}
            options={[
              { value: "instant", label: t("mainview_instant") },
              { value: "pdf", label: t("mainview_pdf") },
            ]}
            onChange={(value) => {
              setMainView(value);
              if (value === "pdf") setPdfMounted(true);
            }}
          />
        </div>
        <div className="topbar-tools" data-no-drag>
          {showImageTools && (
            <Tooltip title={toolbarCollapsed ? t("ocr_toolbar_expand") : t("ocr_toolbar_collapse")}>
              <Button size="small" type={toolbarCollapsed ? "default" : "text"} icon={<AppstoreOutlined />} onClick={toggleToolbar}
                aria-expanded={!toolbarCollapsed} aria-controls="ocr-tools-panel">
                {t("ocr_toolbar")}
              </Button>
            </Tooltip>
          )}
        </div>
        <div className="topbar-drag" />
        <div className="topbar-actions" data-no-drag>
          {TOPBAR_ACTIONS.map((action) => {
            const label = t(action.label);
            const tooltip = action.key === "settings" && !settingsLoaded ? t("settings_loading") : `${label} · Alt+${action.digit}`;
            return (
              <Tooltip key={action.key} title={tooltip}>
                <Button type="text" className="topbar-action" data-topbar-action={action.key} data-topbar-shortcut={action.digit}
                  aria-label={label} icon={action.icon} onClick={() => open(action.key)}>
                  {action.key === "ai" && <span className="status-dot" aria-hidden="true" />}
                </Button>
              </Tooltip>
            );
          })}
        </div>
        {windowControls}
      </header>

      {showImageTools && !toolbarCollapsed && (
        <div className="control-bar" id="ocr-tools-panel">
          <span>{t("screenshot_output")}</span>
          <Select size="small" style={{ minWidth: 140 }} value={copyMode} onChange={setCopyMode}
            options={["image", "image_path", "ocr_plaintext", "ocr_markdown"].map((mode) => ({ value: mode, label: t(`settings_copy_mode_${mode}`) }))} />
          {!ocrEnabled && copyMode !== "image" && <Tag color="warning">{t("screenshot_output_requires_ocr")}</Tag>}
          <Switch size="small" checked={ocrEnabled} onChange={setOcrEnabled} checkedChildren="OCR" unCheckedChildren="OCR" />
          <span className="spacer" />
          <Button type="primary" size="small" disabled>{t("ocr_recognize")}</Button>
        </div>
      )}

      <main className="main-content" hidden={mainView !== "instant"}>
        <Segmented<Workspace>
          className="workspace-mode-switcher"
          aria-label={t("content_kind_label")}
          value={workspace}
          onChange={setWorkspace}
          options={[
            { value: "image", label: t("tab_image") },
            { value: "paste", label: t("tab_paste") },
            { value: "path", label: t("tab_path") },
            { value: "transfer", label: t("lan_live_tab") },
            { value: "ai", label: t("tab_ai_assistant") },
          ]}
        />
        {workspace === "transfer" || workspace === "ai" ? (
          <section className="workspace-panel" data-panel={workspace}>
            <Empty className="view-placeholder" description={workspace === "ai" ? t("tab_ai_assistant") : t("lan_live_title")} />
          </section>
        ) : (
          <div className="panes">
            <section className="pane left-pane" data-pane="left">
              {workspace === "image" && <Empty className="view-placeholder drop-zone" description={t("drop_zone_title")} />}
              {workspace === "path" && <Empty className="view-placeholder" description={t("path_ref_input_hint")} />}
              {workspace === "paste" && <Empty className="view-placeholder" description={t("text_paste_hint_title")} />}
            </section>
            <section className="pane right-pane" data-pane="right">
              {workspace === "image" ? (
                <Tabs
                  size="small"
                  activeKey={resultTab}
                  onChange={(key) => setResultTab(key as ResultTab)}
                  items={[
                    { key: "history", label: t("tab_history"), children: <Empty className="view-placeholder" description={t("history_empty")} /> },
                    { key: "result", label: t("tab_result"), children: <Empty className="view-placeholder result-area" description={t("result_placeholder")} /> },
                  ]}
                />
              ) : (
                <Empty className="view-placeholder" description={workspace === "paste" ? t("text_tab_history") : t("path_ref_list_title")} />
              )}
            </section>
          </div>
        )}
      </main>
      {pdfMounted && (
        <section className="pdf-view" hidden={mainView !== "pdf"}>
          <LazyPanelBoundary t={t}>
            <Empty className="view-placeholder" description={t("mainview_pdf")} />
          </LazyPanelBoundary>
        </section>
      )}

      {TOPBAR_ACTIONS.filter((action) => mounted.has(action.key)).map((action) => {
        const close = () => setOpenDrawer(null);
        const body = (
          <LazyPanelBoundary t={t}>
            <Empty className="view-placeholder" description={t(action.label)} />
          </LazyPanelBoundary>
        );
        if (FULL_SCREEN_DRAWERS.includes(action.key)) {
          return (
            <FullScreenDrawer key={action.key} t={t} title={t(action.label)} open={openDrawer === action.key} macStyle={mac}
              className={`main-drawer drawer-${action.key}`} onClose={close}>
              {body}
            </FullScreenDrawer>
          );
        }
        if (action.key === "settings" || action.key === "support") {
          return (
            <Modal key={action.key} wrapClassName={`main-dialog dialog-${action.key}`} title={t(action.label)} open={openDrawer === action.key}
              onCancel={close} footer={null} width={action.key === "settings" ? 880 : 520}>
              {body}
            </Modal>
          );
        }
        return (
          <Drawer key={action.key} rootClassName={`main-drawer drawer-${action.key}`} title={t(action.label)} open={openDrawer === action.key}
            size="large" onClose={close}>
            {body}
          </Drawer>
        );
      })}
    </div>
  );
}
