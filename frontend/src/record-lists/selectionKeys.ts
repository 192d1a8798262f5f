// When a key press belongs to a list rather than to what is open over it or being typed in.

/** Focus must not be taken from these. */
export const EDITABLE = "input, textarea, select, [contenteditable=''], [contenteditable='true'], [role='menu'], [role='menuitem'], [role='radiogroup']";

/** A dropdown, popover or select list is open: its own keys come first. */
export const overlayOpen = () =>
  !!document.querySelector(".ant-dropdown:not(.ant-dropdown-hidden), .ant-popover:not(.ant-popover-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden)");

/** Escape leaves a list's selection mode unless something open or edited takes it. */
export function escapeLeavesSelection(event: KeyboardEvent): boolean {
  const target = event.target instanceof Element ? event.target : null;
  return event.key === "Escape" && !event.defaultPrevented && !overlayOpen() && !target?.closest(`${EDITABLE}, .ant-modal-wrap`);
}
