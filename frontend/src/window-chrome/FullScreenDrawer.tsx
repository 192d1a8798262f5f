// The frame of the whole-window drawers (statistics, favorites, archive): its own title bar
// with window controls, and Escape that goes to the innermost open part first.
import { Drawer } from "antd";
import { useEffect, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";
import { useWindowFrame } from "./useWindowFrame";
import { WindowControls } from "./WindowControls";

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
  const frame = useWindowFrame(t, open);

  useEffect(() => {
    if (!open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.repeat || event.defaultPrevented) return;
      event.preventDefault();
      const nested = escapeStack[escapeStack.length - 1];
      if (nested) nested();
      else (onEscape ?? onClose)();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [open, onClose, onEscape]);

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
            if (!(e.target as Element).closest("[data-no-drag], button")) frame.pressDrag(e);
          }}
        >
          <h2 className="drawer-heading">{props.title}</h2>
          <div className="topbar-drag" />
          <WindowControls t={t} frame={frame} closeLabel="close" onClose={onClose} />
        </div>
      }
    >
      {props.children}
    </Drawer>
  );
}
