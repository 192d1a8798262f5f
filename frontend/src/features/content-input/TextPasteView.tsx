// The text input pane (pasted content, and the content input of combined browsing): a draft that
// is saved as pasted text, and paste, drop and "choose files" that turn clipboard files, images
// and file paths into records.
import { Button, Input } from "antd";
import { useEffect, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { CHOOSE_CONTENT_SOURCE } from "../../state/contentSource";
import { chosenContent, deliver, dropContent, readClipboardContent, showInputError, type InputContent } from "./contentInput";
import { saveDraftText, useInputState } from "./inputFlows";
import { ImportPanel } from "./ImportPanel";
import { useDropZone } from "./dropZone";
import { PathFailures } from "./PathInputView";
import { useImageImport } from "./imageImport";
import "./content-input.css";

const POPUP_SELECTOR = ".ant-dropdown:not(.ant-dropdown-hidden), .ant-popover:not(.ant-popover-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden), .ant-modal-wrap, .ant-drawer-open";

function popupOpen(): boolean {
  return [...document.querySelectorAll<HTMLElement>(POPUP_SELECTOR)].some((e) => e.getClientRects().length > 0 && getComputedStyle(e).display !== "none");
}

function isOtherTextField(target: EventTarget | null, own: HTMLElement | null): boolean {
  if (!(target instanceof Element) || (own && target === own)) return false;
  if (target instanceof HTMLInputElement) return !["radio", "checkbox", "button", "submit", "reset", "file"].includes(target.type);
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || (target as HTMLElement).isContentEditable;
}

export default function TextPasteView({ t }: ViewProps) {
  const [draft, setDraft] = useState("");
  const [reading, setReading] = useState(false);
  const input = useInputState();
  const imports = useImageImport();
  const host = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const composing = useRef(false);
  const latestDraft = useRef(draft);
  latestDraft.current = draft;

  /** Runs one arrival of content; text lands at the cursor if the draft did not change meanwhile. */
  const receive = async (read: () => Promise<InputContent>) => {
    const before = latestDraft.current;
    const field = area.current;
    const [start, end] = field ? [field.selectionStart, field.selectionEnd] : [before.length, before.length];
    setReading(true);
    try {
      const text = await deliver(await read());
      if (text === null) return;
      if (latestDraft.current !== before) {
        showInputError(new Error("content_input_draft_changed"));
        return;
      }
      const next = before.slice(0, start) + text + before.slice(end);
      setDraft(next);
      requestAnimationFrame(() => {
        area.current?.focus();
        area.current?.setSelectionRange(start + text.length, start + text.length);
      });
    } catch (error) {
      showInputError(error);
    } finally {
      setReading(false);
    }
  };

  // Paste anywhere outside other text fields while this pane is shown and no popup is open.
  useEffect(() => {
    const onPaste = (event: ClipboardEvent) => {
      if (!host.current || host.current.getClientRects().length === 0 || popupOpen()) return;
      if (isOtherTextField(event.target, area.current)) return;
      event.preventDefault();
      void receive(readClipboardContent);
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, []);

  // The combined list's "add content" opens this pane's file chooser.
  useEffect(() => {
    const onChoose = () => {
      if (host.current && host.current.getClientRects().length > 0) chooser.current?.click();
    };
    window.addEventListener(CHOOSE_CONTENT_SOURCE, onChoose);
    return () => window.removeEventListener(CHOOSE_CONTENT_SOURCE, onChoose);
  }, []);

  const save = async () => {
    const content = draft;
    if (await saveDraftText(content)) setDraft((now) => (now === content ? "" : now));
  };

  const busy = input.running || reading;
  const drop = useDropZone((transfer) => void receive(() => dropContent(transfer)));
  return (
    <div
      ref={host}
      className={`content-input${drop.dragOver ? " drag-over" : ""}`}
      role="region"
      aria-label={t("content_input_aria")}
      {...drop.handlers}
    >
      <Input.TextArea
        ref={(node) => {
          area.current = node?.resizableTextArea?.textArea ?? null;
        }}
        className="content-input-draft"
        value={draft}
        placeholder={t("text_paste_hint_title")}
        aria-label={t("text_paste_input_aria")}
        onChange={(event) => setDraft(event.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(event) => {
          if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "s") {
            event.preventDefault();
            if (!composing.current && !event.nativeEvent.isComposing) void save();
          }
        }}
      />
      <div className="content-input-actions">
        <Button size="small" onClick={() => chooser.current?.click()} disabled={busy}>
          {t("content_input_choose_files")}
        </Button>
        <Button size="small" type="primary" onClick={() => void save()} disabled={busy || !draft.trim()} loading={input.running && !reading}>
          {t("text_paste_save")}
        </Button>
        <input
          ref={chooser}
          type="file"
          multiple
          hidden
          onChange={(event) => {
            const files = [...(event.target.files ?? [])];
            event.target.value = "";
            void receive(() => chosenContent(files));
          }}
        />
      </div>
      <PathFailures t={t} />
      {imports.items.length > 0 && <ImportPanel t={t} />}
    </div>
  );
}
