// Records one global shortcut. While recording, the back end suspends the global shortcuts and
// reports combinations the page cannot see (event `shortcut-recording-captured`); the page reads
// its own key events too. A committed candidate is stored by the row's update command before it
// is shown; the recording is always ended on the back end, with a few retries.
import { Button, Tooltip } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { listen, ErrorCodes, hasErrorCode } from "../../ipc";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { beginShortcutRecording, endShortcutRecording, renewShortcutRecording } from "./api";
import { anyModifierHeld, candidateFromEvent, displayShortcut, isWinDigit, parseNativeShortcut, sameShortcut, SuperKeyTracker } from "./shortcutText";

export interface RecorderProps {
  t: Translator;
  value: string;
  /** Stores the shortcut on the back end; resolves once registered and saved. */
  save: (shortcut: string) => Promise<unknown>;
  /** Applies the stored value locally (no second save). */
  onChange: (shortcut: string) => void;
  refuseWinDigit?: boolean;
  disabled?: boolean;
  reserved: string[];
  allowed: boolean;
  acceptBarePrintScreen: boolean;
  look?: "default" | "inline";
  name: string;
}

const RENEW_MS = 15000;
const END_WAITS_MS = [0, 100, 300, 900];
const BLUR_GRACE_MS = 1500;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

const isPrintScreenHeld = (error: unknown) => hasErrorCode(error, ErrorCodes.PRINT_SCREEN_CAPTURE_UNAVAILABLE);

/** Starts a recording on the back end and answers its token. Where another program holds PrtSc
 * (window managers bind it to their own screenshot tool), PrtSc alone cannot be recorded, but
 * every other combination can: the recording then starts without it and says so. */
async function beginRecording(withPrintScreen: boolean, t: Translator): Promise<string> {
  try {
    return await beginShortcutRecording({ capturePrintScreen: withPrintScreen });
  } catch (error) {
    if (!withPrintScreen || !isPrintScreenHeld(error)) throw error;
    console.warn("PrtSc is held elsewhere; recording without it:", error);
  }
  const token = await beginShortcutRecording({ capturePrintScreen: false });
  toast({ kind: "warning", text: t("shortcut_print_screen_held_elsewhere") });
  return token;
}

export function ShortcutRecorder(props: RecorderProps) {
  const { t } = props;
  const [recording, setRecording] = useState(false);
  const [candidate, setCandidate] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [cleared, setCleared] = useState(false);
  // The last refusal stays beside the recorder until the next recording starts.
  const [refusal, setRefusal] = useState<string | null>(null);
  const token = useRef<string | null>(null);
  const starting = useRef(false);
  const committing = useRef(false);
  const ending = useRef<Promise<void> | null>(null);
  const unlisten = useRef<(() => void) | null>(null);
  const renewTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const renewing = useRef(false);
  const candidateRef = useRef<string | null>(null);
  // Called when the back end reports a press of this recording (a grab, not a real blur).
  const nativeSeen = useRef<(() => void) | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const mounted = useRef(true);

  const setCand = (next: string | null) => {
    candidateRef.current = next;
    setCandidate(next);
  };

  const end = useCallback((): Promise<void> => {
    if (ending.current) return ending.current;
    if (renewTimer.current) clearInterval(renewTimer.current);
    renewTimer.current = null;
    const held = token.current;
    const run = (async () => {
      if (held) {
        let lastError: unknown = null;
        let ended = false;
        for (const wait of END_WAITS_MS) {
          if (wait) await sleep(wait);
          try {
            await endShortcutRecording({ token: held });
            ended = true;
            break;
          } catch (error) {
            lastError = error;
          }
        }
        if (!ended) {
          console.error("Failed to end shortcut recording:", lastError);
          toast({ kind: "error", text: propsRef.current.t("shortcut_recording_release_failed") });
        }
      }
      token.current = null;
      unlisten.current?.();
      unlisten.current = null;
    })();
    ending.current = run.finally(() => {
      ending.current = null;
    });
    return ending.current;
  }, []);

  const stopRecording = useCallback(() => {
    if (mounted.current) setRecording(false);
  }, []);

  const cancel = useCallback(() => {
    if (committing.current) {
      stopRecording();
      return;
    }
    stopRecording();
    setCand(null);
    void end();
  }, [end, stopRecording]);

  const commit = useCallback(
    async (shortcut: string) => {
      if (committing.current) return;
      committing.current = true;
      stopRecording();
      setBusy(true);
      const p = propsRef.current;
      try {
        if (p.reserved.some((r) => r && sameShortcut(r, shortcut))) {
          toast({ kind: "error", text: p.t("shortcut_conflict") });
          setRefusal(p.t("shortcut_conflict"));
          return;
        }
        try {
          await p.save(shortcut);
          p.onChange(shortcut);
          setCleared(false);
          toast({ kind: "success", text: p.t("shortcut_updated") });
        } catch (error) {
          console.error("Failed to update shortcut:", error);
          setCleared(true);
          toast({ kind: "error", text: p.t("shortcut_register_failed") });
          setRefusal(p.t("shortcut_register_failed"));
        }
      } finally {
        setCand(null);
        await end();
        committing.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [end, stopRecording],
  );

  const start = async () => {
    const p = propsRef.current;
    if (p.disabled || !p.allowed || starting.current || token.current || busy) return;
    starting.current = true;
    try {
      const off = listen<{ token?: string; shortcut?: string; state?: string }>("shortcut-recording-captured", (e) => {
        const payload = e.payload ?? {};
        if (!token.current || payload.token !== token.current || committing.current) return;
        const parsed = parseNativeShortcut(String(payload.shortcut ?? ""), propsRef.current.acceptBarePrintScreen);
        if (!parsed) {
          console.warn("Unsupported native shortcut capture:", payload.shortcut);
          return;
        }
        nativeSeen.current?.();
        if (payload.state === "pressed") setCand(parsed);
        else if (payload.state === "released" && candidateRef.current && sameShortcut(candidateRef.current, parsed)) void commit(parsed);
      });
      unlisten.current = () => void off.then((f) => f());
      let granted: string;
      try {
        granted = await beginRecording(p.acceptBarePrintScreen, p.t);
      } catch (error) {
        console.error("Failed to begin shortcut recording:", error);
        unlisten.current?.();
        unlisten.current = null;
        toast({ kind: "error", text: p.t(isPrintScreenHeld(error) ? "shortcut_print_screen_capture_failed" : "shortcut_recording_busy") });
        return;
      }
      token.current = granted;
      const now = propsRef.current;
      if (!mounted.current || now.disabled || !now.allowed) {
        void end();
        return;
      }
      setCand(null);
      setRefusal(null);
      setRecording(true);
      renewTimer.current = setInterval(() => {
        if (renewing.current || ending.current || !token.current) return;
        renewing.current = true;
        renewShortcutRecording({ token: token.current })
          .then((alive) => {
            if (alive === false) {
              toast({ kind: "error", text: propsRef.current.t("shortcut_recording_expired") });
              cancel();
            }
          })
          .catch(() => undefined)
          .finally(() => {
            renewing.current = false;
          });
      }, RENEW_MS);
    } finally {
      starting.current = false;
    }
  };

  // Key events of the page while recording.
  useEffect(() => {
    if (!recording) return;
    const superKey = new SuperKeyTracker();
    const held = (event: KeyboardEvent) => {
      const { code, key, ctrlKey, altKey, shiftKey, metaKey } = event;
      return superKey.apply({ code, key, ctrlKey, altKey, shiftKey, metaKey });
    };
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      superKey.observe(event);
      if (committing.current) return;
      if (event.key === "Escape") {
        cancel();
        return;
      }
      const p = propsRef.current;
      const keys = held(event);
      if (p.refuseWinDigit && isWinDigit(keys)) {
        cancel();
        toast({ kind: "error", text: p.t("shortcut_win_digit_rejected") });
        return;
      }
      const next = candidateFromEvent(keys, p.acceptBarePrintScreen);
      if (next) setCand(next);
    };
    const onKeyUp = (event: KeyboardEvent) => {
      superKey.observe(event);
      if (!candidateRef.current) return;
      event.preventDefault();
      event.stopPropagation();
      if (!anyModifierHeld(held(event))) void commit(candidateRef.current);
    };
    // A combination some client grabs (our own global shortcuts among them) takes the keyboard
    // from the window while it is held, and the page sees a blur. The back end reports that press,
    // and the focus comes back on release; so a blur cancels only when neither happens.
    let blurTimer: ReturnType<typeof setTimeout> | null = null;
    const settle = () => {
      if (blurTimer) clearTimeout(blurTimer);
      blurTimer = null;
    };
    const onBlur = () => {
      superKey.clear();
      settle();
      blurTimer = setTimeout(() => {
        blurTimer = null;
        if (!document.hasFocus() && !candidateRef.current) cancel();
      }, BLUR_GRACE_MS);
    };
    nativeSeen.current = settle;
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    window.addEventListener("focus", settle);
    return () => {
      settle();
      nativeSeen.current = null;
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("focus", settle);
    };
  }, [recording, cancel, commit]);

  // A row that becomes disabled, or a dialog that closes, cancels the recording.
  useEffect(() => {
    if ((props.disabled || !props.allowed) && (recording || token.current)) cancel();
  }, [props.disabled, props.allowed, recording, cancel]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (!committing.current) void end();
    };
  }, [end]);

  const shown = recording ? (candidate ? displayShortcut(candidate) : t("shortcut_press")) : cleared ? "" : displayShortcut(props.value);
  if (props.look === "inline") {
    return (
      <Tooltip title={recording ? t("shortcut_inline_cancel") : t("shortcut_click_record")}>
        <Button size="small" className={`shortcut-recorder inline${recording ? " recording" : ""}`} data-shortcut-recorder={props.name}
          loading={busy} disabled={props.disabled} danger={refusal !== null} aria-description={refusal ?? undefined}
          onClick={() => (recording ? cancel() : void start())}>
          {shown || t("shortcut_inline_unassigned")}
        </Button>
      </Tooltip>
    );
  }
  return (
    <span className={`shortcut-recorder${recording ? " recording" : ""}`} data-shortcut-recorder={props.name}>
      <kbd className="shortcut-display" aria-live="polite">{shown}</kbd>
      <Tooltip title={t("shortcut_click_record")}>
        <Button size="small" loading={busy} disabled={props.disabled || recording} onClick={() => void start()}>
          {t("shortcut_record")}
        </Button>
      </Tooltip>
      {refusal && <span className="settings-inline-error shortcut-refusal" role="alert">{refusal}</span>}
    </span>
  );
}
