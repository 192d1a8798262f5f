// The workspace navigation bar: the options in the stored order (the content block as one option in
// combined mode), number and arrow keys, reordering by Alt+arrows or dragging, the browse-mode
// switch and the host's context menu. The order and the mode live in the content preferences.
import { AppstoreOutlined, UnorderedListOutlined } from "@ant-design/icons";
import { Button, Dropdown, Segmented, Tooltip } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { loadContentPreferences, saveContentPreferences, useContentPreferences } from "../../workspace-preferences/contentPreferences";
import { toast } from "../../feedback/toast";
import {
  cycleOption,
  DEFAULT_ORDER,
  dragStarts,
  dropTarget,
  expandOptions,
  moveOption,
  navOptions,
  numberKeyIndex,
  shiftOption,
  shortcutHint,
  type BrowseMode,
  type NavOption,
  type OptionBox,
} from "../../workspace-preferences/workspaceOrder";
import { OPTION_LABELS } from "../../workspace-preferences/optionLabels";

const MODE_LABELS: Record<BrowseMode, MessageKey> = { combined: "content_browse_combined", separate: "content_browse_separate" };

const POPUP_SELECTOR =
  ".ant-dropdown:not(.ant-dropdown-hidden), .ant-popover:not(.ant-popover-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden), .ant-picker-dropdown:not(.ant-picker-dropdown-hidden), .ant-drawer-open, .ant-modal-wrap";
// A focused record list moves its own focus with the arrow keys.
/** Longer than the bar's selection motion takes. */
const THUMB_MOTION_LIMIT_MS = 800;
const KEYBOARD_LIST_SELECTOR = "[data-keyboard-list], [role='listbox'], [role='grid'], [role='tree']";

const NON_TEXT_INPUTS = new Set(["radio", "checkbox", "button", "submit", "reset", "image", "color", "file"]);

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.tagName === "INPUT") return !NON_TEXT_INPUTS.has((target as HTMLInputElement).type);
  if (/^(TEXTAREA|SELECT)$/.test(target.tagName) || (target as HTMLElement).isContentEditable) return true;
  return ["textbox", "combobox", "spinbutton", "slider"].includes(target.getAttribute("role") ?? "");
}

function popupOpen(doc: Document): boolean {
  for (const element of doc.querySelectorAll<HTMLElement>(POPUP_SELECTOR)) {
    if (element.getClientRects().length > 0 && getComputedStyle(element).display !== "none") return true;
  }
  return false;
}

/** The state of a pointer press on an option, and of the drag it may become. */
interface Press {
  option: NavOption;
  pointerId: number;
  pointerType: string;
  x: number;
  y: number;
  dragging: boolean;
  boxes: OptionBox[];
}

export interface WorkspaceNavProps {
  t: Translator;
  /** The selected option (a content workspace shows as "content" in combined mode). */
  value: NavOption;
  onChoose: (option: NavOption) => void;
  /** The bar takes keys only while its view is shown. */
  active: boolean;
  /** Navigation is locked (an action of a view runs). */
  disabled?: boolean;
  numericShortcuts?: boolean;
  reorderable?: boolean;
}

export function WorkspaceNav({ t, value, onChoose, active, disabled = false, numericShortcuts = true, reorderable = true }: WorkspaceNavProps) {
  const prefs = useContentPreferences();
  const stored = prefs.value;
  // A reorder shows at once; the stored order comes back when its save fails.
  const [shownOrder, setShownOrder] = useState<NavOption[] | null>(null);
  const options = useMemo(() => shownOrder ?? navOptions(stored.workspaceOrder, stored.browseMode), [shownOrder, stored]);
  const host = useRef<HTMLDivElement>(null);
  const press = useRef<Press | null>(null);
  const swallowClick = useRef(false);
  const [dragMark, setDragMark] = useState<{ x: number } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const canReorder = reorderable && prefs.loaded && !prefs.saving && !disabled;

  const latest = useRef({ options, value, onChoose, active, disabled, numericShortcuts, canReorder });
  latest.current = { options, value, onChoose, active, disabled, numericShortcuts, canReorder };

  const saveOrder = useCallback(
    async (next: NavOption[]) => {
      setShownOrder(next);
      const ok = await saveContentPreferences({ workspaceOrder: expandOptions(next, stored.workspaceOrder) });
      setShownOrder(null);
      if (!ok) toast({ kind: "error", key: "content-preferences", text: t("content_preferences_save_failed") });
    },
    [stored.workspaceOrder, t],
  );

  const switchMode = useCallback(async () => {
    setMenuOpen(false);
    const next: BrowseMode = stored.browseMode === "combined" ? "separate" : "combined";
    const ok = await saveContentPreferences({ browseMode: next });
    toast(
      ok
        ? { kind: "success", key: "content-preferences", text: t("content_browse_switched", t(MODE_LABELS[next])) }
        : { kind: "error", key: "content-preferences", text: t("content_preferences_save_failed") },
    );
  }, [stored.browseMode, t]);

  const resetOrder = useCallback(async () => {
    setMenuOpen(false);
    const ok = await saveContentPreferences({ workspaceOrder: [...DEFAULT_ORDER] });
    if (!ok) toast({ kind: "error", key: "content-preferences", text: t("content_preferences_save_failed") });
  }, [t]);

  // Number keys and arrows, window-wide while the bar is shown.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const now = latest.current;
      if (!now.active || now.disabled || event.defaultPrevented || event.repeat || now.options.length < 2) return;
      if (document.visibilityState !== "visible" || isTextTarget(event.target) || popupOpen(document)) return;
      const onBar = event.target instanceof Node && !!host.current?.contains(event.target);
      if (onBar && event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
        event.preventDefault();
        event.stopPropagation();
        if (!now.canReorder) return;
        const next = shiftOption(now.options, now.value, event.key === "ArrowLeft" ? -1 : 1);
        if (next) void saveOrder(next);
        return;
      }
      const plain = !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.isComposing;
      if (plain && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
        const focused = document.activeElement;
        if (focused instanceof Element && focused.closest(KEYBOARD_LIST_SELECTOR)) return;
        const next = cycleOption(now.options, now.value, event.key === "ArrowLeft" ? -1 : 1);
        // The bar's own arrow handling would move a second time.
        if (onBar) event.stopPropagation();
        if (next && next !== now.value) {
          event.preventDefault();
          now.onChoose(next);
        }
        return;
      }
      if (!now.numericShortcuts) return;
      const index = numberKeyIndex(event, now.options.length);
      if (index === null) return;
      event.preventDefault();
      if (now.options[index] !== now.value) now.onChoose(now.options[index]);
    };
    // Capture phase: the keys are handled before the focused option sees them.
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [saveOrder]);

  // The selection motion ends only on its thumb's transitionend. A second change that sends the
  // thumb back to where it stands cancels the transition instead, and no end ever comes: the
  // bar would show no selection, and a thumb left in place would mark the wrong option after a
  // reorder. A cancel that leaves nothing running is that end.
  useEffect(() => {
    const bar = host.current;
    if (!bar) return;
    const onCancel = (event: TransitionEvent) => {
      const thumb = event.target;
      if (!(thumb instanceof HTMLElement) || !thumb.classList.contains("ant-segmented-thumb")) return;
      if (thumb.isConnected && thumb.getAnimations().length === 0) thumb.dispatchEvent(new TransitionEvent("transitionend", { propertyName: event.propertyName }));
    };
    bar.addEventListener("transitioncancel", onCancel);
    return () => bar.removeEventListener("transitioncancel", onCancel);
  }, []);
  // A change whose thumb never starts a transition (sent to where it already stands before its
  // first frame) brings neither an end nor a cancel. A thumb still there with nothing running
  // once the motion's time is over is ended the same way.
  useEffect(() => {
    const timer = window.setTimeout(() => {
      const thumb = host.current?.querySelector<HTMLElement>(".ant-segmented-thumb");
      if (thumb && thumb.getAnimations().length === 0) thumb.dispatchEvent(new TransitionEvent("transitionend", { propertyName: "transform" }));
    }, THUMB_MOTION_LIMIT_MS);
    return () => window.clearTimeout(timer);
  }, [value, options]);

  // Dragging an option.
  const items = () => [...(host.current?.querySelectorAll<HTMLElement>(".ant-segmented-item") ?? [])];
  const clearDragStyles = () => {
    for (const item of items()) {
      item.style.transform = "";
      item.classList.remove("workspace-option-dragging");
    }
    setDragMark(null);
  };
  const cancelDrag = useCallback(() => {
    if (press.current?.dragging) swallowClick.current = true;
    press.current = null;
    clearDragStyles();
  }, []);

  useEffect(() => {
    const cancel = () => {
      if (press.current) cancelDrag();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && press.current?.dragging) {
        event.preventDefault();
        event.stopPropagation();
        cancel();
      }
    };
    window.addEventListener("blur", cancel);
    window.addEventListener("resize", cancel);
    window.addEventListener("scroll", cancel, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("blur", cancel);
      window.removeEventListener("resize", cancel);
      window.removeEventListener("scroll", cancel, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [cancelDrag]);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!canReorder || event.button !== 0 || options.length < 2) return;
    const item = (event.target as Element).closest(".ant-segmented-item");
    const all = items();
    const index = item ? all.indexOf(item as HTMLElement) : -1;
    if (index < 0) return;
    swallowClick.current = false;
    press.current = {
      option: options[index],
      pointerId: event.pointerId,
      pointerType: event.pointerType,
      x: event.clientX,
      y: event.clientY,
      dragging: false,
      boxes: all.map((el, i) => {
        const box = el.getBoundingClientRect();
        return { option: options[i], left: box.left, width: box.width };
      }),
    };
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const p = press.current;
    if (!p || p.pointerId !== event.pointerId) return;
    const dx = event.clientX - p.x;
    const dy = event.clientY - p.y;
    if (!p.dragging) {
      if (!dragStarts(dx, dy, p.pointerType)) {
        // A touch that scrolls the page is no drag.
        if (p.pointerType === "touch" && Math.hypot(dx, dy) >= 5) press.current = null;
        return;
      }
      p.dragging = true;
      host.current?.setPointerCapture?.(event.pointerId);
    }
    const all = items();
    const from = p.boxes.findIndex((b) => b.option === p.option);
    const dragged = p.boxes[from];
    all[from]?.classList.add("workspace-option-dragging");
    if (all[from]) all[from].style.transform = `translateX(${dx}px)`;
    const bar = host.current!.getBoundingClientRect();
    const drop = dropTarget(p.boxes, p.option, event.clientX, event.clientY, bar);
    // The others shift to show where the dragged option would land.
    const order = drop ? moveOption(p.boxes.map((b) => b.option), p.option, drop.target, drop.place) : p.boxes.map((b) => b.option);
    const to = order.indexOf(p.option);
    p.boxes.forEach((_box, i) => {
      if (i === from || !all[i]) return;
      const shift = from < to && i > from && i <= to ? -dragged.width : from > to && i >= to && i < from ? dragged.width : 0;
      all[i].style.transform = shift ? `translateX(${shift}px)` : "";
    });
    if (drop) {
      const target = p.boxes.find((b) => b.option === drop.target)!;
      setDragMark({ x: (drop.place === "before" ? target.left : target.left + target.width) - bar.left });
    } else {
      setDragMark(null);
    }
  };

  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    const p = press.current;
    if (!p || p.pointerId !== event.pointerId) return;
    press.current = null;
    if (!p.dragging) return;
    swallowClick.current = true;
    clearDragStyles();
    if (!latest.current.canReorder) return;
    const drop = dropTarget(p.boxes, p.option, event.clientX, event.clientY, host.current!.getBoundingClientRect());
    if (drop) void saveOrder(moveOption(options, p.option, drop.target, drop.place));
  };

  // The click that ends a drag is not a choice.
  const onClickCapture = (event: React.MouseEvent) => {
    if (!swallowClick.current) return;
    swallowClick.current = false;
    event.preventDefault();
    event.stopPropagation();
  };

  // ContextMenu or Shift+F10 on the host opens its menu under the host's centre.
  const onHostKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ContextMenu" && !(event.key === "F10" && event.shiftKey)) return;
    event.preventDefault();
    const box = host.current!.getBoundingClientRect();
    host.current!.dispatchEvent(
      new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: box.left + box.width / 2, clientY: box.bottom }),
    );
  };

  const labels = options.map((o) => t(OPTION_LABELS[o]));
  const hint = shortcutHint(labels, (n, label) => t("workspace_shortcut_entry", n, label), t("workspace_shortcut_separator"));
  const other: BrowseMode = stored.browseMode === "combined" ? "separate" : "combined";
  // A locked navigation also keeps the browse mode, which would swap the views away.
  const busy = !prefs.loaded || prefs.saving || disabled;
  const menuItems = [
    { key: "mode", label: t("content_browse_switch_to", t(MODE_LABELS[other])), disabled: busy },
    { key: "reset", label: t("workspace_order_reset"), disabled: busy || !reorderable },
  ];

  let bar;
  if (options.length === 0) bar = null;
  else if (options.length === 1) bar = <span className="workspace-title">{labels[0]}</span>;
  else
    bar = (
      <Segmented<NavOption>
        size="small"
        aria-label={t("content_kind_label")}
        value={options.includes(value) ? value : options[0]}
        disabled={disabled}
        onChange={(next) => onChoose(next)}
        options={options.map((o, i) => ({ value: o, label: <span data-workspace-option={o}>{labels[i]}</span> }))}
      />
    );

  return (
    <div className="workspace-nav">
      <Dropdown
        trigger={["contextMenu"]}
        open={menuOpen}
        onOpenChange={(open) => {
          setMenuOpen(open);
          if (open && !prefs.loaded && !prefs.loading) void loadContentPreferences(true);
        }}
        menu={{ items: menuItems, onClick: ({ key }) => void (key === "mode" ? switchMode() : resetOrder()) }}
      >
        <div
          ref={host}
          className={`workspace-mode-switcher${dragMark ? " reordering" : ""}`}
          data-browse-mode={stored.browseMode}
          title={hint}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={cancelDrag}
          onClickCapture={onClickCapture}
          onKeyDown={onHostKeyDown}
        >
          {bar}
          {dragMark && <span className="workspace-insert-mark" style={{ left: dragMark.x }} aria-hidden />}
        </div>
      </Dropdown>
      <Tooltip title={t("content_browse_switch_to", t(MODE_LABELS[other]))}>
        <Button
          size="small"
          type="text"
          className="browse-mode-switch"
          aria-label={t("content_browse_switch_to", t(MODE_LABELS[other]))}
          disabled={busy}
          icon={other === "combined" ? <UnorderedListOutlined /> : <AppstoreOutlined />}
          onClick={() => void switchMode()}
        />
      </Tooltip>
    </div>
  );
}
