// The record context menu (right click, the ContextMenu key or Shift+F10 on a card) and the
// "more" button: the same menu, without the items the card toolbar shows inline.
import { MoreOutlined } from "@ant-design/icons";
import { Button, Dropdown } from "antd";
import { cloneElement, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactElement } from "react";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { toast } from "../feedback/toast";
import { getRecordSourceApplication, setSourceApplicationExcluded, type SourceApplication } from "../records";
import { openTagManager } from "../record-tags";
import {
  DEFAULT_INLINE_KEYS,
  assembleRecordMenu,
  claimOpenMenu,
  noteItems,
  requestRecordNote,
  sourceItems,
  withoutKeys,
  type MenuItem,
  type NoteMode,
  type RecordTarget,
  type SourceState,
} from "./recordMenu";
import "./record-menu.css";

export interface RecordMenuProps {
  t: Translator;
  /** The record the menu is for; without one (or with a selection) no note or source items. */
  target?: RecordTarget | null;
  /** The caller's items, shown first. */
  items: MenuItem[];
  /** With a count above 0 the menu is the selection's actions instead. */
  selection?: { count: number; items: MenuItem[] } | null;
  disabled?: boolean;
  notes?: boolean;
  sourceApplication?: boolean;
  /** Items after everything else. */
  footer?: MenuItem[];
}

type Trigger = "context-menu" | "more-button";

// A menu taller than the room on either side of where it opens moves up into the window: scrolling
// the page to reach its last items would close it.
const KEEP_IN_WINDOW: { adjustX: 1; adjustY: 1; shiftY: boolean } = { adjustX: 1, adjustY: 1, shiftY: true };

/** The dropdown both forms open. */
function MenuPopup(props: {
  trigger: "contextMenu" | "click";
  open: boolean;
  change: (next: boolean) => void;
  close: () => void;
  items: MenuItem[];
  disabled?: boolean;
  children: ReactElement;
}) {
  return (
    <Dropdown
      trigger={[props.trigger]}
      open={props.open && props.items.length > 0}
      onOpenChange={props.change}
      menu={{ items: props.items, onClick: props.close }}
      disabled={props.disabled}
      autoAdjustOverflow={KEEP_IN_WINDOW}
      rootClassName="record-menu-popup"
      // The menu takes the focus when it opens, so the arrow keys and Enter reach its items.
      autoFocus
    >
      {props.children}
    </Dropdown>
  );
}

/** The menu's items while it is open, with the source application asked for on opening. */
function useRecordMenuItems(props: RecordMenuProps, open: boolean, trigger: Trigger, anchor: () => HTMLElement | null, fallback: () => HTMLElement | null): MenuItem[] {
  const { t, target, items, selection, footer, notes = true, sourceApplication = true } = props;
  const single = !!target && !(selection && selection.count > 0);
  const [source, setSource] = useState<SourceState>({ status: "loading" });
  const [attempt, setAttempt] = useState(0);
  const generation = useRef(0);
  const busy = useRef(false);
  const kind = target?.kind;
  const id = target?.id;

  useEffect(() => {
    const mine = ++generation.current;
    if (!open || !single || !sourceApplication || !kind || !id) return;
    setSource({ status: "loading" });
    getRecordSourceApplication({ kind, recordId: id }).then(
      (answer) => {
        if (generation.current === mine) setSource({ status: "ready", answer: answer ?? null });
      },
      () => {
        if (generation.current === mine) setSource({ status: "failed" });
      },
    );
  }, [open, single, sourceApplication, kind, id, attempt]);

  const requestNote = useCallback(
    (mode: NoteMode) => {
      if (!kind || !id) return;
      requestRecordNote({ kind, recordId: id, mode, trigger, recordElement: anchor(), fallback: fallback() });
    },
    [kind, id, trigger, anchor, fallback],
  );

  const toggle = useCallback(
    async (app: SourceApplication) => {
      if (busy.current) return;
      busy.current = true;
      const excluded = !app.excluded;
      try {
        await setSourceApplicationExcluded({ appId: app.id, excluded, expectedRowVersion: app.rowVersion });
        toast({ kind: "success", text: t(excluded ? "source_apps_excluded_notice" : "source_apps_restored", app.name) });
      } catch (error) {
        toast({ kind: "error", text: `${t("source_apps_menu_save_failed")}（${errorText(error)}）` });
      } finally {
        busy.current = false;
      }
    },
    [t],
  );

  return useMemo(() => {
    const tags = single && target ? target : null;
    return assembleRecordMenu(
      {
        items,
        selection,
        notes: tags && notes ? noteItems(tags, t, requestNote) : [],
        source:
          tags && sourceApplication
            ? sourceItems(source, t, { retry: () => setAttempt((n) => n + 1), toggle: (app) => void toggle(app), manage: () => openTagManager("applications") })
            : [],
        footer,
      },
      t,
    );
  }, [single, target, items, selection, footer, notes, sourceApplication, source, t, requestNote, toggle]);
}

/** Open state shared by both forms: one open menu in the window, closed when disabled. */
function useMenuOpen(disabled: boolean | undefined) {
  const [open, setOpen] = useState(false);
  const release = useRef<(() => void) | null>(null);
  const close = useCallback(() => setOpen(false), []);
  const change = useCallback(
    (next: boolean) => {
      if (next && disabled) return;
      setOpen(next);
    },
    [disabled],
  );
  useEffect(() => {
    if (open) release.current = claimOpenMenu(close);
    else {
      release.current?.();
      release.current = null;
    }
  }, [open, close]);
  useEffect(() => () => release.current?.(), []);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  return { open, change, close };
}

function isMenuKey(event: KeyboardEvent) {
  return event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey);
}

/**
 * Wraps a focusable card: right click opens the menu at the pointer; the ContextMenu key or
 * Shift+F10 opens it under the card's centre; Escape closes it and gives the focus back to the card.
 */
export function RecordContextMenu(props: RecordMenuProps & { children: ReactElement<{ onKeyDown?: (e: KeyboardEvent) => void; onContextMenu?: (e: MouseEvent) => void }> }) {
  const { children, disabled } = props;
  const card = useRef<HTMLElement | null>(null);
  const { open, change, close } = useMenuOpen(disabled);
  const anchor = useCallback(() => card.current, []);
  const items = useRecordMenuItems(props, open, "context-menu", anchor, anchor);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      close();
      card.current?.focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open, close]);

  const child = cloneElement(children, {
    onContextMenu: (event: MouseEvent) => {
      card.current = event.currentTarget as HTMLElement;
      children.props.onContextMenu?.(event);
    },
    onKeyDown: (event: KeyboardEvent) => {
      children.props.onKeyDown?.(event);
      if (event.defaultPrevented || disabled || !isMenuKey(event)) return;
      event.preventDefault();
      const element = event.currentTarget as HTMLElement;
      card.current = element;
      const box = element.getBoundingClientRect();
      // The menu opens where a right click at the card's centre would open it.
      element.dispatchEvent(
        new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 }),
      );
    },
  });

  return (
    <MenuPopup trigger="contextMenu" open={open} change={change} close={close} items={items} disabled={disabled}>
      {child}
    </MenuPopup>
  );
}

export interface RecordMoreButtonProps extends RecordMenuProps {
  /** Keys the card shows inline (left out here). */
  inlineKeys?: readonly string[];
  className?: string;
}

/** The menu behind a "more" button, without the items shown inline. */
export function RecordMoreButton(props: RecordMoreButtonProps) {
  const { t, disabled, inlineKeys = DEFAULT_INLINE_KEYS, className } = props;
  const button = useRef<HTMLButtonElement | null>(null);
  const card = useCallback(() => (button.current?.closest("[data-record-card]") as HTMLElement | null) ?? button.current, []);
  const fallback = useCallback(() => button.current, []);
  const { open, change, close } = useMenuOpen(disabled);
  const all = useRecordMenuItems(props, open, "more-button", card, fallback);
  const items = useMemo(() => withoutKeys(all, inlineKeys), [all, inlineKeys]);
  return (
    <MenuPopup trigger="click" open={open} change={change} close={close} items={items} disabled={disabled}>
      <Button
        ref={button}
        type="text"
        size="small"
        className={["record-more-button", className ?? ""].filter(Boolean).join(" ")}
        data-action="more"
        aria-label={t("record_menu_more")}
        icon={<MoreOutlined />}
        onClick={(event) => event.stopPropagation()}
      />
    </MenuPopup>
  );
}
