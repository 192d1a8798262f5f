// Alt+digit opens the top-bar action with that digit, unless the user is typing or a popup is open.

const TEXT_ROLES = new Set(["textbox", "combobox", "spinbutton"]);
const POPUP_SELECTOR =
  ".ant-dropdown:not(.ant-dropdown-hidden), .ant-popover:not(.ant-popover-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden), .ant-picker-dropdown:not(.ant-picker-dropdown-hidden)";

export function shortcutDigit(event: Pick<KeyboardEvent, "altKey" | "ctrlKey" | "metaKey" | "shiftKey" | "repeat" | "isComposing" | "keyCode" | "code" | "key">): number | null {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return null;
  if (event.repeat || event.isComposing || event.keyCode === 229) return null;
  const match = event.code ? /^(?:Digit|Numpad)([1-8])$/.exec(event.code) : /^([1-8])$/.exec(event.key);
  return match ? Number(match[1]) : null;
}

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if ((target as HTMLElement).isContentEditable) return true;
  return TEXT_ROLES.has(target.getAttribute("role") ?? "");
}

export function handleTopbarShortcut(event: KeyboardEvent, doc: Document = document): void {
  const digit = shortcutDigit(event);
  if (digit === null || doc.visibilityState !== "visible" || isTextTarget(event.target)) return;
  if (doc.querySelector(POPUP_SELECTOR)) return;
  const button = doc.querySelector<HTMLButtonElement>(`.topbar [data-topbar-shortcut="${digit}"]`);
  if (!button || button.disabled || button.closest("[inert], [aria-disabled='true']")) return;
  const box = button.getBoundingClientRect();
  if (box.width === 0 || box.height === 0 || getComputedStyle(button).visibility === "hidden") return;
  event.preventDefault();
  button.focus({ preventScroll: true });
  button.click();
}
