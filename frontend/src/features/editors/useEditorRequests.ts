// What the three editors share: opening on a window event (ignored while open, refused while the
// main window is busy), telling the window an editor is open, guarding unsaved input on close and
// on quit, and dropping answers of superseded reads.
import { Modal } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { useQuitRisk } from "../../state/quitRisk";
import { markEditorOpen, markEditorSaving, windowBusy } from "./editorGate";

export interface EditorRequest {
  recordId: string;
  onOpenChange?: (open: boolean) => void;
  [key: string]: unknown;
}

export function useEditorRequests<R extends EditorRequest>(
  name: string,
  event: string,
  t: Translator,
  isValid: (detail: unknown) => detail is R,
) {
  const [request, setRequest] = useState<R | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSavingState] = useState(false);
  const openRef = useRef(false);
  const generation = useRef(0);

  useQuitRisk(() => openRef.current && (dirty || saving));

  useEffect(() => {
    const onRequest = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (!isValid(detail)) return;
      if (openRef.current) return;
      if (windowBusy()) {
        toast({ kind: "warning", text: t("edit_wait_for_task") });
        return;
      }
      openRef.current = true;
      markEditorOpen(name);
      generation.current += 1;
      setDirty(false);
      setRequest(detail);
      detail.onOpenChange?.(true);
    };
    window.addEventListener(event, onRequest);
    return () => window.removeEventListener(event, onRequest);
  }, [event, isValid, name, t]);

  const close = useCallback(() => {
    if (!openRef.current) return;
    openRef.current = false;
    markEditorOpen(null);
    markEditorSaving(false);
    generation.current += 1;
    setRequest((r) => {
      r?.onOpenChange?.(false);
      return null;
    });
    setDirty(false);
    setSavingState(false);
  }, []);

  // Closing with unsaved input asks first; nothing closes while a save runs.
  const requestClose = useCallback(
    (discardTitle: MessageKey, discardBody?: MessageKey) => {
      if (saving) return;
      if (!dirty) return close();
      Modal.confirm({
        title: t(discardTitle),
        content: discardBody ? t(discardBody) : undefined,
        okText: t("editor_discard"),
        okButtonProps: { danger: true },
        cancelText: t("editor_keep_editing"),
        autoFocusButton: "cancel",
        onOk: close,
      });
    },
    [close, dirty, saving, t],
  );

  const setSaving = useCallback((value: boolean) => {
    markEditorSaving(value);
    setSavingState(value);
  }, []);

  // Unmounting (window reload) leaves no editor marked open.
  useEffect(() => () => {
    if (openRef.current) markEditorOpen(null);
  }, []);

  return { request, dirty, setDirty, saving, setSaving, close, requestClose, generation };
}
