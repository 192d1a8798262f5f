// Shortcut texts: the stored form the back end uses ("Ctrl+Alt+Shift+C", "Alt+Super+C"), the
// form shown on screen ("PrtSc", punctuation as characters), comparison, and the
// candidate a key event or a native capture stands for while a shortcut is recorded.

const MODIFIERS = ["Ctrl", "Alt", "Shift", "Super"] as const;
type Modifier = (typeof MODIFIERS)[number];

const PUNCTUATION: Record<string, string> = {
  Backquote: "`",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Comma: ",",
  Equal: "=",
  Minus: "-",
  Period: ".",
  Quote: "'",
  Semicolon: ";",
  Slash: "/",
};
const FROM_CHARACTER = Object.fromEntries(Object.entries(PUNCTUATION).map(([name, ch]) => [ch, name]));

const MODIFIER_NAMES: Record<string, Modifier> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  super: "Super",
  win: "Super",
  meta: "Super",
  cmd: "Super",
  command: "Super",
};

/** The on-screen form: "PrtSc" for PrintScreen, punctuation as characters. The Super key keeps its
 * own name, as Linux desktops call it ("Win" would name another system's key). */
export function displayShortcut(shortcut: string): string {
  if (!shortcut) return "";
  return shortcut
    .split("+")
    .map((part) => {
      const p = part.trim();
      if (p === "PrintScreen") return "PrtSc";
      return PUNCTUATION[p] ?? p;
    })
    .join("+");
}

/** A key part from display or key-code form to the stored form ("KeyX" → "X", "ArrowUp" → "Up", "PrtSc" → "PrintScreen"). */
function storedKey(part: string): string {
  if (FROM_CHARACTER[part]) return FROM_CHARACTER[part];
  if (/^Key[A-Za-z]$/.test(part)) return part.slice(3).toUpperCase();
  if (/^(Digit|Numpad)[0-9]$/.test(part)) return part.slice(-1);
  if (/^Arrow(Up|Down|Left|Right)$/.test(part)) return part.slice(5);
  if (/^(prtsc|printscreen|print|snapshot)$/i.test(part)) return "PrintScreen";
  if (part === " " || /^space(bar)?$/i.test(part)) return "Space";
  if (/^[a-z]$/.test(part)) return part.toUpperCase();
  return part;
}

/** The canonical form used to compare: modifiers ctrl, alt, shift, super, then the keys, lower case. */
export function canonicalShortcut(shortcut: string): string {
  const modifiers = new Set<Modifier>();
  const keys: string[] = [];
  for (const raw of shortcut.split("+")) {
    const part = raw.trim();
    if (!part) continue;
    const modifier = MODIFIER_NAMES[part.toLowerCase()];
    if (modifier) modifiers.add(modifier);
    else keys.push(storedKey(part).toLowerCase());
  }
  return [...MODIFIERS.filter((m) => modifiers.has(m)).map((m) => m.toLowerCase()), ...keys].join("+");
}

export const sameShortcut = (a: string, b: string) => canonicalShortcut(a) === canonicalShortcut(b);

/** The key of a key event in stored form, or null for a modifier key. */
export function eventKey(event: Pick<KeyboardEvent, "code" | "key">): string | null {
  const { code, key } = event;
  if (/^(Control|Alt|Shift|Meta|OS|Super|Hyper)(Left|Right)?$/.test(code) || ["Control", "Alt", "Shift", "Meta", "OS", "AltGraph"].includes(key)) return null;
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^(Digit|Numpad)[0-9]$/.test(code)) return code.slice(-1);
  if (PUNCTUATION[code]) return code;
  if (code === "Space" || key === " ") return "Space";
  if (/^Arrow(Up|Down|Left|Right)$/.test(code)) return code.slice(5);
  if (code === "PrintScreen" || key === "PrintScreen") return "PrintScreen";
  if (key && key !== "Unidentified") return key.length === 1 ? key.toUpperCase() : key;
  return code || null;
}

export type HeldModifiers = Pick<KeyboardEvent, "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

export const anyModifierHeld = (e: HeldModifiers) => e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;

/**
 * Follows the Super key by its own presses and releases: WebKitGTK reports it as the key "Super"
 * (code "OSLeft") but never sets `metaKey`, so a page that only read the flags would record
 * "Alt+J" for Alt+Super+J and commit before Super is let go.
 */
export class SuperKeyTracker {
  private held = new Set<string>();

  observe(event: Pick<KeyboardEvent, "type" | "code" | "key">): void {
    if (!/^(OS|Meta|Super)(Left|Right)?$/.test(event.code) && !["Super", "OS", "Meta"].includes(event.key)) return;
    const which = event.code || event.key;
    if (event.type === "keydown") this.held.add(which);
    else if (event.type === "keyup") this.held.delete(which);
  }

  clear(): void {
    this.held.clear();
  }

  /** The event's modifier flags with Super added while it is held. */
  apply<T extends HeldModifiers>(event: T): T {
    return this.held.size > 0 && !event.metaKey ? { ...event, metaKey: true } : event;
  }
}

/** Win plus a digit (main row or numeric pad), which the desktop keeps for itself on output rows. */
export const isWinDigit = (event: HeldModifiers & Pick<KeyboardEvent, "code">) => event.metaKey && /^(Digit|Numpad)[0-9]$/.test(event.code);

/** The candidate of a key-down: held modifiers in order, then the key; null when it stands for no shortcut. */
export function candidateFromEvent(event: HeldModifiers & Pick<KeyboardEvent, "code" | "key">, acceptBarePrintScreen: boolean): string | null {
  const key = eventKey(event);
  if (!key) return null;
  const held: Modifier[] = [];
  if (event.ctrlKey) held.push("Ctrl");
  if (event.altKey) held.push("Alt");
  if (event.shiftKey) held.push("Shift");
  if (event.metaKey) held.push("Super");
  if (held.length === 0 && !(key === "PrintScreen" && acceptBarePrintScreen)) return null;
  return [...held, key].join("+");
}

/** A shortcut the back end captured: modifiers and exactly one key, in stored form; null when unusable. */
export function parseNativeShortcut(text: string, acceptBarePrintScreen: boolean): string | null {
  const modifiers = new Set<Modifier>();
  const keys: string[] = [];
  for (const raw of text.split("+")) {
    const part = raw.trim();
    if (!part) return null;
    const modifier = MODIFIER_NAMES[part.toLowerCase()];
    if (modifier) modifiers.add(modifier);
    else keys.push(storedKey(part));
  }
  if (keys.length !== 1) return null;
  if (modifiers.size === 0 && !(keys[0] === "PrintScreen" && acceptBarePrintScreen)) return null;
  return [...MODIFIERS.filter((m) => modifiers.has(m)), keys[0]].join("+");
}

export const isBarePrintScreen = (shortcut: string) => shortcut.trim().toLowerCase() === "printscreen";
