// The frame of the whole-window drawers (statistics, favorites, archive): its own title bar
// with window controls, and Escape that goes to the innermost open part first.
import { BlockOutlined, BorderOutlined, CloseOutlined, MinusOutlined } from "@ant-design/icons";
import { Button, Drawer } from "antd";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";
import { getCurrentWindow } from "../ipc";

// Escape handlers of open nested parts, innermost last; only the last one runs.
const escapeStack: Array<() => void> = [];

/** Registers an Escape handler while a nested part is open; returns its remover. */
export function pushEscapeHandler(handler: () => void): () => void {
  escapeStack.push(handler);
  return () => {
    const at = escapeStack.lastIndexOf(handler);
    if (at >= 0) escapeStack.splice(at, 1);
  };
}

export function FullScreenDrawer(props: {
  t: Translator;
  title: string;
  open: boolean;
  macStyle: boolean;
  className?: string;
  onClose: () => void;
  onEscape?: () => void;
  children: ReactNode;
}) {
  const { t, open, onClose, onEscape } = props;
  const current = useMemo(() => getCurrentWindow(), []);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!open) return;
    const refresh = () => void current.isMaximized().then((v) => setMaximized(v === true), () => {});
    refresh();
    window.addEventListener("resize", refresh);
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.repeat || event.defaultPrevented) return;
      event.preventDefault();
      const nested = escapeStack[escapeStack.length - 1];
      if (nested) nested();
      else (onEscape ?? onClose)();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("resize", refresh);
      window.removeEventListener("keydown", onKeyDown);
    };
  }, [open, current, onClose, onEscape]);

  const controls = (
    <div className="window-controls" data-no-drag>
      <Button type="text" aria-label={t("minimize")} icon={<MinusOutlined />} onClick={() => void current.minimize().catch(() => {})} />
      <Button type="text" aria-label={maximized ? t("restore") : t("maximize")} icon={maximized ? <BlockOutlined /> : <BorderOutlined />}
        onClick={() => void current.toggleMaximize().then(() => current.isMaximized()).then((v) => setMaximized(v === true), () => {})} />
      <Button type="text" className="window-close" aria-label={t("close")} icon={<CloseOutlined />} onClick={onClose} />
    </div>
  );
  return (
    <Drawer
      rootClassName={`fullscreen-drawer ${props.className ?? ""}`}
      open={open}
      placement="right"
      size="100%"
      closable={false}
      keyboard={false}
      destroyOnHidden
      onClose={onClose}
      styles={{ header: { padding: 0 }, body: { padding: 0 } }}
      title={
        <div
          className={`drawer-titlebar${props.macStyle ? " mac-style" : ""}`}
          data-drag-region="deep"
          onMouseDown={(e) => {
            if (e.button === 0 && !(e.target as Element).closest("[data-no-drag], button")) void current.startDragging().catch(() => {});
          }}
        >
          <h2 className="drawer-heading">{props.title}</h2>
          <div className="topbar-drag" />
          {controls}
        </div>
      }
    >
      {props.children}
    </Drawer>
  );
}
