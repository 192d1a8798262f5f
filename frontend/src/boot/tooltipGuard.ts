// Closes tooltips a user can no longer be pointing at: when the window loses focus or is
// hidden (after a capture the window hides under the pointer, which never "leaves" the control),
// and when the control a tooltip belongs to is gone or hidden. Such a tooltip would otherwise
// stay over the controls until the pointer happens to cross its trigger again.

const OPEN_TOOLTIPS = ".ant-tooltip:not(.ant-tooltip-hidden)";

// The controls last seen for each open tooltip: a control that leaves the page no longer names it.
const seenTriggers = new WeakMap<Element, HTMLElement[]>();

/**
 * The controls an open tooltip belongs to (they name its id in aria-describedby), else those
 * seen for it before; none for a tooltip whose control never named it (it is left alone).
 */
function triggersOf(tooltip: Element): HTMLElement[] {
  const id = tooltip.querySelector("[role=tooltip][id], [id]")?.id ?? tooltip.id;
  const found = id ? [...document.querySelectorAll<HTMLElement>(`[aria-describedby~="${CSS.escape(id)}"]`)] : [];
  if (found.length > 0) seenTriggers.set(tooltip, found);
  return found.length > 0 ? found : (seenTriggers.get(tooltip) ?? []);
}

/**
 * As if the pointer left the control for `towards` (null: the window): the tooltip's own close
 * path runs, with its animation. Naming where the pointer is keeps the page's hover on the
 * controls it is still over (React reads a leave towards nothing as leaving every ancestor).
 */
function leave(trigger: HTMLElement, towards: Element | null = null): void {
  trigger.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: towards }));
  trigger.dispatchEvent(new MouseEvent("mouseleave", { bubbles: false, relatedTarget: towards }));
  trigger.dispatchEvent(new FocusEvent("blur", { bubbles: false }));
}

function visible(element: HTMLElement): boolean {
  return element.isConnected && element.getClientRects().length > 0;
}

/** Whether the user is still at a control: the pointer on it, or the keyboard's focus in it. */
function attended(trigger: HTMLElement): boolean {
  return visible(trigger) && (trigger.matches(":hover") || trigger.matches(":focus-visible") || trigger.querySelector(":focus-visible") !== null);
}

/**
 * Closes every open tooltip, or only those whose control is gone or hidden, or not under the
 * pointer, or ("left") no longer attended: the pointer left without the leave ever arriving.
 */
export function closeTooltips(which: "all" | "orphaned" | "not-hovered" | "left"): void {
  for (const tooltip of document.querySelectorAll<HTMLElement>(OPEN_TOOLTIPS)) {
    const triggers = triggersOf(tooltip);
    if (which === "orphaned" && (triggers.length === 0 || triggers.some(visible))) continue;
    if (which === "not-hovered" && triggers.some((trigger) => visible(trigger) && trigger.matches(":hover"))) continue;
    if (which === "left" && (triggers.length === 0 || triggers.some(attended) || tooltip.matches(":hover"))) continue;
    const towards = which === "left" ? ([...document.querySelectorAll(":hover")].pop() ?? null) : null;
    for (const trigger of triggers) leave(trigger, towards);
    // Hidden in place too: the pointer may never leave a control of a hidden window.
    tooltip.classList.add("ant-tooltip-hidden");
  }
}

// While the window has no focus no tooltip shows (page.css); on return, only the one under the pointer may.
export function installTooltipGuard(): void {
  const root = document.documentElement;
  const inactive = () => {
    root.classList.add("window-inactive");
    closeTooltips("all");
  };
  window.addEventListener("blur", inactive);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") inactive();
  });
  window.addEventListener("focus", () => {
    closeTooltips("not-hovered");
    root.classList.remove("window-inactive");
  });
  // Cheap while none is open: one selector query.
  window.setInterval(() => {
    if (!document.querySelector(OPEN_TOOLTIPS)) return;
    closeTooltips("orphaned");
    closeTooltips("left");
  }, 300);
}
