// The main window's title bar, left to right (reversed under the mac style): title, main-view
// switch, the OCR toolbar toggle, drag filler, the top-bar actions and the window controls.
import { AppstoreOutlined, LoadingOutlined } from "@ant-design/icons";
import { Badge, Button, Segmented, Tooltip } from "antd";
import type { MouseEvent, ReactNode } from "react";
import type { Translator } from "../../i18n/catalogue";
import type { WindowFrame } from "../../window-chrome";
import { useLanSyncButton } from "../lan-sync";
import { useUpdateCheck, type UpdateLanguage } from "../settings";
import { TOPBAR_ACTIONS, type DrawerKey } from "./topbarActions";

export type MainView = "instant" | "pdf";

export function TitleBar(props: {
  t: Translator;
  frame: WindowFrame;
  macStyle: boolean;
  settingsLoaded: boolean;
  mainView: MainView;
  /** A list action runs: the view cannot be switched away from it. */
  mainViewLocked: boolean;
  onMainView: (view: MainView) => void;
  imageTools: { collapsed: boolean; onToggle: () => void } | null;
  onAction: (key: DrawerKey) => void;
  /** The update check whose newer version the settings button shows (read here, so its progress renders only the bar). */
  updateLanguage: UpdateLanguage;
  windowControls: ReactNode;
  /** The status areas shown before the actions. */
  status?: ReactNode;
}) {
  const { t, frame, imageTools } = props;
  const lan = useLanSyncButton(t);
  const updateCheck = useUpdateCheck(props.updateLanguage);
  const updateVersion = updateCheck.status === "available" ? updateCheck.result?.latestVersion ?? null : null;
  const startDrag = (event: MouseEvent) => {
    if ((event.target as Element).closest("[data-no-drag], button, input, .ant-segmented, .ant-select")) return;
    frame.pressDrag(event);
  };
  const dragDoubleClick = (event: MouseEvent) => {
    if ((event.target as Element).closest("[data-no-drag], button, input, .ant-select")) return;
    frame.toggleMaximize();
  };
  return (
    <header className={`topbar${props.macStyle ? " mac-style" : ""}`} data-drag-region="deep" onMouseDown={startDrag} onDoubleClick={dragDoubleClick}>
      <div className="topbar-title">{t("app_title")}</div>
      <div className="topbar-navigation" data-no-drag onDoubleClick={frame.toggleMaximize}>
        <Segmented<MainView>
          size="small"
          value={props.mainView}
          disabled={props.mainViewLocked}
          data-main-view-switch=""
          aria-label={t("mainview_label")}
          options={[
            { value: "instant", label: t("mainview_instant") },
            { value: "pdf", label: t("mainview_pdf") },
          ]}
          onChange={(view) => {
            if (!props.mainViewLocked) props.onMainView(view);
          }}
        />
      </div>
      <div className="topbar-tools" data-no-drag>
        {imageTools && (
          <Tooltip title={imageTools.collapsed ? t("ocr_toolbar_expand") : t("ocr_toolbar_collapse")}>
            <Button size="small" type={imageTools.collapsed ? "default" : "text"} icon={<AppstoreOutlined aria-hidden />} onClick={imageTools.onToggle}
              aria-expanded={!imageTools.collapsed} aria-controls="ocr-tools-panel">
              {t("ocr_toolbar")}
            </Button>
          </Tooltip>
        )}
      </div>
      <div className="topbar-drag" />
      <div className="topbar-actions" data-no-drag>
        {props.status}
        {TOPBAR_ACTIONS.map((action) => {
          const label = t(action.label);
          const isSettings = action.key === "settings";
          const update = isSettings && props.settingsLoaded ? updateVersion : null;
          const isSync = action.key === "sync";
          const tooltip = isSettings && !props.settingsLoaded
            ? t("settings_loading")
            : update ? t("settings_maintenance_update_available", update) : isSync ? `${lan.tooltip} · Alt+${action.digit}` : `${label} · Alt+${action.digit}`;
          const button = (
            <Button type="text" className={`topbar-action${isSync && lan.pulse ? " topbar-action-pulse" : ""}`} data-topbar-action={action.key}
              data-topbar-shortcut={action.digit} data-sync-state={isSync ? lan.state : undefined}
              data-update-available={update ? "true" : undefined} data-update-status={isSettings ? updateCheck.status : undefined}
              aria-label={update || isSync ? tooltip : label} icon={isSettings && !props.settingsLoaded ? <LoadingOutlined /> : action.icon}
              onClick={() => props.onAction(action.key)}>
              {(action.key === "ai" || isSync) && <span className="status-dot" aria-hidden="true" />}
              {update && <span className="status-dot update-dot" aria-hidden="true" />}
            </Button>
          );
          return (
            <Tooltip key={action.key} title={tooltip}>
              {isSync ? (
                <Badge count={lan.pending} size="small" offset={[-6, 6]} className="topbar-sync-badge">
                  {button}
                </Badge>
              ) : (
                button
              )}
            </Tooltip>
          );
        })}
      </div>
      {props.windowControls}
    </header>
  );
}
