// Closes tooltips a user can no longer be pointing at: when the window loses focus or is
// hidden (after a capture the window hides under the pointer, which never "leaves" the control),
// and when the control a tooltip belongs to is gone or hidden. Such a tooltip would otherwise
// stay over the controls until the pointer happens to cross its trigger again.

const OPEN_TOOLTIPS = ".ant-tooltip:not(.ant-tooltip-hidden)";

/** The controls an open tooltip belongs to (they name its id in aria-describedby). */
function triggersOf(tooltip: Element): HTMLElement[] {
  const id = tooltip.querySelector("[id]")?.id ?? tooltip.id;
  if (!id) return [];
  return [...document.querySelectorAll<HTMLElement>(`[aria-describedby~="${CSS.escape(id)}"]`)];
}

/** As if the pointer left the control: the tooltip's own close path runs, with its animation. */
function leave(trigger: HTMLElement): void {
  trigger.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: null }));
  trigger.dispatchEvent(new MouseEvent("mouseleave", { bubbles: false, relatedTarget: null }));
  trigger.dispatchEvent(new FocusEvent("blur", { bubbles: false }));
}

function visible(element: HTMLElement): boolean {
  return element.isConnected && element.getClientRects().length > 0;
}

/** Closes every open tooltip, or only those whose control is gone or hidden. */
export function closeTooltips(onlyOrphaned: boolean): void {
  for (const tooltip of document.querySelectorAll<HTMLElement>(OPEN_TOOLTIPS)) {
    const triggers = triggersOf(tooltip);
    if (onlyOrphaned && triggers.some(visible)) continue;
    for (const trigger of triggers) leave(trigger);
    // No control left to close it through: it is hidden in place until it opens again.
    if (!triggers.some(visible)) tooltip.classList.add("ant-tooltip-hidden");
  }
}

export function installTooltipGuard(): void {
  window.addEventListener("blur", () => closeTooltips(false));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") closeTooltips(false);
  });
  // Cheap while none is open: one selector query.
  window.setInterval(() => {
    if (document.querySelector(OPEN_TOOLTIPS)) closeTooltips(true);
  }, 300);
}
