// The device-transfer workspace: live text to the devices of the sync group (sent as the user
// types, or on demand) and what they send back; files dropped or chosen here go to the
// transfer dialog with the current recipients, and so do files copied on this device and
// pasted with Ctrl+V.
import { Alert, Button, Checkbox, Input, Radio } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { toast } from "../../feedback/toast";
import { openLanSync, requestDirectTransfer } from "../../feedback/transferRequests";
import { updateSetting, useSettings } from "../../app-settings";
import { readClipboardFiles, readClipboardText } from "../../desktop/api";
import { listen } from "../../ipc";
import { formatClockTime } from "../../records";
import { IncomingFiles, syncErrorText, useSyncStatus, type LanSyncStatus } from "../lan-sync";
import * as api from "./api";
import { choosePaste, inOtherInput, insertAt, type ClipboardFiles } from "./clipboardPaste";
import { peerNames } from "./transferMath";
import "./device-transfer.css";

const MAX_TEXT_BYTES = 4_194_304;
const SEND_DELAY_MS = 250;
const POLL_MS = 250;
const CLIPBOARD_POLL_MS = 2000;
// A Ctrl+V whose paste event does not come (no focused editable element) is read here.
const PASTE_FALLBACK_MS = 150;

type SendPhase = { kind: "idle" } | { kind: "waiting" } | { kind: "sending" } | { kind: "submitted"; recipients: number } | { kind: "error"; error: string };

const isRunning = (s: LanSyncStatus | null) => s !== null && (s.state === "hosting" || s.state === "connected") && !!s.localPeerId;

function nextRevision(last: { current: number }): number {
  last.current = Math.max(Date.now(), last.current + 1);
  return last.current;
}

export default function DeviceTransferView({ t }: ViewProps) {
  const { status } = useSyncStatus(t);
  const { settings } = useSettings();
  const connected = isRunning(status);
  const localPeerId = connected ? status!.localPeerId! : null;
  const peers = connected ? status!.peers.filter((p) => p.id !== localPeerId) : [];
  const names = peerNames(peers);
  const [target, setTarget] = useState<api.TransferTargets["target"]>({ mode: "all" });
  const [targetFailed, setTargetFailed] = useState(false);
  const recipients = peers.length === 1 || target.mode === "all" ? peers.map((p) => p.id) : target.deviceIds.filter((id) => peers.some((p) => p.id === id));
  const revision = useRef(0);
  // The back end's count of agent fills: a window request made before the latest fill is refused.
  const automationVersion = useRef(0);

  // The stored choice of this session.
  useEffect(() => {
    if (!localPeerId) return;
    let stale = false;
    api.getTransferTargets({ localPeerId }).then(
      (answer) => !stale && setTarget(answer.target),
      () => !stale && setTargetFailed(true),
    );
    return () => {
      stale = true;
    };
  }, [localPeerId]);

  const chooseTarget = (next: api.TransferTargets["target"]) => {
    if (!localPeerId) return;
    const before = target;
    setTarget(next);
    api.setTransferTargets({ localPeerId, target: next, revision: nextRevision(revision), automationVersion: automationVersion.current }).then(
      () => {
        setTargetFailed(false);
        if (dirty.current) queueText(draftRef.current, false);
      },
      () => {
        setTarget(before);
        setTargetFailed(true);
      },
    );
  };

  // ---- live text ----
  const [draft, setDraft] = useState("");
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const dirty = useRef(false);
  const [phase, setPhase] = useState<SendPhase>({ kind: "idle" });
  const [realtime, setRealtime] = useState(false);
  const [received, setReceived] = useState<api.LiveTextDocument | null>(null);
  const [incoming, setIncoming] = useState<api.LiveTextDocument | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const editing = useRef(false);
  const cursor = useRef<{ start: number; end: number } | null>(null);
  const seenVersion = useRef(0);
  const generation = useRef(0);
  const queued = useRef<{ text: string; manual: boolean; readyAt: number } | null>(null);
  const sending = useRef(false);
  const sessionRef = useRef({ localPeerId, recipients });
  sessionRef.current = { localPeerId, recipients };

  useEffect(() => {
    api.getDeviceTransferSettings().then(
      (s) => {
        setRealtime(!!s.realtimeTextEnabled);
        if (typeof s.automationVersion === "number") automationVersion.current = Math.max(automationVersion.current, s.automationVersion);
      },
      () => setRealtime(false),
    );
  }, []);

  // A new session starts with an empty queue.
  useEffect(() => {
    generation.current += 1;
    queued.current = null;
    setPhase({ kind: "idle" });
  }, [localPeerId]);

  const pump = useCallback(async () => {
    if (sending.current) return;
    const next = queued.current;
    if (!next) return;
    const wait = next.readyAt - Date.now();
    if (wait > 0) {
      setTimeout(() => void pump(), wait);
      return;
    }
    const { localPeerId: peer, recipients: targets } = sessionRef.current;
    queued.current = null;
    if (!peer || targets.length === 0) return;
    sending.current = true;
    const mine = generation.current;
    setPhase({ kind: "sending" });
    try {
      const taken = await api.updateLiveText({ localPeerId: peer, text: next.text, targets, revision: nextRevision(revision), manual: next.manual, automationVersion: automationVersion.current });
      if (mine === generation.current && !queued.current) {
        dirty.current = false;
        setPhase({ kind: "submitted", recipients: taken?.recipients ?? 0 });
      }
    } catch (error) {
      if (mine === generation.current) setPhase({ kind: "error", error: syncErrorText(t, error) });
    } finally {
      sending.current = false;
      if (queued.current) void pump();
    }
  }, [t]);

  const queueText = useCallback(
    (text: string, manual: boolean) => {
      if (new TextEncoder().encode(text).length > MAX_TEXT_BYTES) {
        setPhase({ kind: "error", error: t("lan_live_text_limit") });
        return;
      }
      const { localPeerId: peer, recipients: targets } = sessionRef.current;
      if (!peer || targets.length === 0) return;
      queued.current = { text, manual, readyAt: Date.now() + SEND_DELAY_MS };
      setPhase({ kind: "waiting" });
      void pump();
    },
    [pump, t],
  );

  const edit = (text: string) => {
    setDraft(text);
    dirty.current = true;
    if (realtime) queueText(text, false);
  };

  // Received text, read four times a second while connected.
  useEffect(() => {
    if (!localPeerId) return;
    let stopped = false;
    const tick = async () => {
      try {
        const doc = await api.getLiveText({ localPeerId });
        if (stopped) return;
        setReadError(null);
        if (doc && doc.version > seenVersion.current && doc.sourcePeerId !== localPeerId) {
          seenVersion.current = doc.version;
          if (!editing.current && !dirty.current) {
            setDraft(doc.text);
            setReceived(doc);
            setIncoming(null);
          } else if (doc.text !== draftRef.current) {
            setIncoming(doc);
          }
        }
      } catch (error) {
        if (!stopped) setReadError(syncErrorText(t, error));
      }
      if (!stopped) timer = setTimeout(() => void tick(), POLL_MS);
    };
    let timer = setTimeout(() => void tick(), 0);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [localPeerId, t]);

  // ---- what an agent put into the editor ----
  const appliedInput = useRef(0);
  const heldInput = useRef<api.DeviceTransferInput | null>(null);
  const applyInputRef = useRef<(doc: api.DeviceTransferInput | null) => void>(() => undefined);
  applyInputRef.current = (doc) => {
    if (!doc || typeof doc.version !== "number" || doc.version <= appliedInput.current) return;
    if (doc.localPeerId !== sessionRef.current.localPeerId) return;
    // Not under the user's fingers: it waits until the edit ends.
    if (editing.current) {
      heldInput.current = doc;
      return;
    }
    heldInput.current = null;
    appliedInput.current = doc.version;
    automationVersion.current = Math.max(automationVersion.current, doc.version);
    generation.current += 1;
    queued.current = null;
    setDraft(doc.text);
    dirty.current = !doc.submitted;
    cursor.current = { start: doc.text.length, end: doc.text.length };
    setIncoming(null);
    setTarget(doc.target);
    setPhase(doc.error ? { kind: "error", error: syncErrorText(t, doc.error) } : doc.submitted ? { kind: "submitted", recipients: doc.targets.length } : { kind: "idle" });
    api.ackDeviceTransferInput({ version: doc.version }).catch((error) => console.error("Failed to acknowledge the device-transfer input:", error));
  };
  const takeHeldInput = () => {
    const held = heldInput.current;
    if (held) applyInputRef.current(held);
  };
  useEffect(() => {
    if (!localPeerId) return;
    let stopped = false;
    const subscription = listen("device-transfer-input", (event) => {
      if (!stopped) applyInputRef.current(event.payload as api.DeviceTransferInput | null);
    });
    // A fill made before the workspace opened is read once.
    api.getDeviceTransferInput().then(
      (doc) => !stopped && applyInputRef.current(doc),
      (error) => console.error("Failed to read the device-transfer input:", error),
    );
    return () => {
      stopped = true;
      void subscription.then((undo) => undo()).catch(() => undefined);
    };
  }, [localPeerId]);

  // ---- files ----
  const chooser = useRef<HTMLInputElement>(null);
  const [dragOver, setDragOver] = useState(false);
  const handOver = (what: { paths?: string[]; files?: File[] }) => {
    if (status === null) return toast({ kind: "warning", text: t("lan_live_status_unavailable") });
    if (!localPeerId) return toast({ kind: "warning", text: t("lan_live_no_receiver") });
    if (recipients.length === 0) return toast({ kind: "warning", text: t("lan_live_pick_receiver") });
    requestDirectTransfer({ localPeerId, targets: recipients, ...what });
  };
  const onDrop = (event: React.DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    const items = [...event.dataTransfer.items];
    if (items.some((item) => item.webkitGetAsEntry?.()?.isDirectory)) {
      toast({ kind: "warning", text: syncErrorText(t, "SYNC_FILE_NOT_REGULAR") });
      return;
    }
    const files = [...event.dataTransfer.files];
    if (files.length > 0) handOver({ files });
  };
  const onChosen = async (files: File[]) => {
    if (files.length === 0) return;
    try {
      const paths = await api.resolveChosenPaths({ files: files.map((f) => ({ name: f.name, size: f.size })) });
      handOver({ paths });
    } catch (error) {
      toast({ kind: "error", text: syncErrorText(t, error) });
    }
  };

  // ---- Ctrl+V: copied files, pasted file objects or text ----
  const clipboard = useRef<ClipboardFiles | null>(null);
  const sentCopies = useRef(new Set<string>());
  const readCopied = useCallback(async (): Promise<ClipboardFiles> => {
    const answer = await readClipboardFiles();
    const read = { revision: String(answer.revision), paths: answer.paths };
    clipboard.current = read;
    return read;
  }, []);
  // The file list is read every 2 s while the window has the focus, and when it gets it.
  useEffect(() => {
    if (!connected) return;
    const poll = () => {
      if (document.hasFocus()) readCopied().catch(() => undefined);
    };
    poll();
    const timer = window.setInterval(poll, CLIPBOARD_POLL_MS);
    window.addEventListener("focus", poll);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", poll);
    };
  }, [connected, readCopied]);

  const pasteRef = useRef<(files: File[], text: string | null) => Promise<void>>(async () => undefined);
  pasteRef.current = async (files: File[], text: string | null) => {
    let copied: ClipboardFiles | null;
    try {
      copied = await readCopied();
    } catch {
      copied = clipboard.current;
      if (!copied && files.length === 0 && text === null) return toast({ kind: "warning", text: t("lan_live_clipboard_read_failed") });
    }
    let pastedText = text ?? "";
    const choice = () => choosePaste(copied, sentCopies.current, recipients, files, pastedText);
    if (choice().kind === "nothing" && text === null && !(copied && copied.paths.length > 0)) {
      // No paste event came: the text is the back end's to read.
      pastedText = await readClipboardText().catch(() => "");
    }
    const chosen = choice();
    if (chosen.kind === "paths") {
      if (connected && recipients.length > 0) sentCopies.current.add(chosen.sentKey);
      handOver({ paths: chosen.paths });
    } else if (chosen.kind === "files") {
      handOver({ files: chosen.files });
    } else if (chosen.kind === "text") {
      if (!connected) return;
      const at = cursor.current ?? { start: draftRef.current.length, end: draftRef.current.length };
      const next = insertAt(draftRef.current, chosen.text, at.start, at.end);
      cursor.current = { start: next.cursor, end: next.cursor };
      edit(next.draft);
    } else {
      toast({ kind: "warning", text: t("lan_live_paste_nothing") });
    }
  };
  useEffect(() => {
    let fallback: number | undefined;
    // Another input, or a dialog over the workspace, keeps its own paste.
    const elsewhere = (target: EventTarget | null) =>
      inOtherInput(target) || !!document.querySelector(".ant-modal-wrap:not([style*='display: none'])");
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey || event.key.toLowerCase() !== "v") return;
      if (elsewhere(event.target)) return;
      window.clearTimeout(fallback);
      fallback = window.setTimeout(() => void pasteRef.current([], null), PASTE_FALLBACK_MS);
    };
    const onPaste = (event: ClipboardEvent) => {
      if (elsewhere(event.target)) return;
      window.clearTimeout(fallback);
      fallback = undefined;
      event.preventDefault();
      void pasteRef.current([...(event.clipboardData?.files ?? [])], event.clipboardData?.getData("text/plain") ?? "");
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("paste", onPaste);
    return () => {
      window.clearTimeout(fallback);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("paste", onPaste);
    };
  }, []);

  // ---- the status line ----
  const statusLine = (() => {
    if (status === null) return t("lan_live_status_unavailable");
    if (!connected) return t("lan_live_no_receiver");
    if (recipients.length === 0) return t("lan_live_pick_receiver");
    switch (phase.kind) {
      case "waiting":
        return t("lan_live_phase_waiting");
      case "sending":
        return t("lan_live_phase_sending");
      case "submitted":
        return t("lan_live_phase_submitted", String(phase.recipients));
      case "error":
        return phase.error;
    }
    if (received) return t("lan_live_received_from", received.sourceName, formatClockTime(received.receivedAt));
    if (dirty.current && draft) return t("lan_live_unsent");
    return realtime ? t("lan_live_auto_hint") : t("lan_live_manual_hint");
  })();

  const toggle = (key: string) => (event: { target: { checked: boolean } }) => void updateSetting(key, event.target.checked);

  return (
    <div className="device-transfer" data-connected={connected ? "true" : "false"}>
      <div className="device-transfer-main">
        <div className="device-transfer-text">
          <Input.TextArea
            className="device-transfer-draft"
            value={draft}
            placeholder={t(realtime ? "lan_live_text_edit_help_auto" : "lan_live_text_edit_help")}
            disabled={!connected}
            onFocus={() => (editing.current = true)}
            onBlur={(e) => {
              editing.current = false;
              cursor.current = { start: e.target.selectionStart, end: e.target.selectionEnd };
              takeHeldInput();
            }}
            onChange={(e) => edit(e.target.value)}
          />
          {incoming && (
            <Alert type="info" showIcon message={t("lan_live_pending_incoming", incoming.text.slice(0, 80))}
              action={<>
                <Button size="small" onClick={() => setIncoming(null)}>{t("lan_live_keep_draft_choice")}</Button>
                <Button size="small" type="primary" onClick={() => {
                  setDraft(incoming.text);
                  dirty.current = false;
                  setReceived(incoming);
                  setIncoming(null);
                }}>{t("lan_live_replace_draft_choice")}</Button>
              </>} />
          )}
          {readError && <Alert type="warning" showIcon message={readError} />}
          <div className="device-transfer-status" data-phase={phase.kind}>{statusLine}</div>
          {!realtime && (
            <div>
              <Button type="primary" disabled={!connected || recipients.length === 0} onClick={() => queueText(draft, true)}>{t("lan_live_send_text")}</Button>
            </div>
          )}
        </div>
        <div
          className={`device-transfer-drop${dragOver ? " drag-over" : ""}`}
          onDragOver={(e) => {
            e.preventDefault();
            setDragOver(true);
          }}
          onDragLeave={() => setDragOver(false)}
          onDrop={onDrop}
        >
          <strong>{t("lan_live_files_title")}</strong>
          <span>{t("lan_live_drop_hint")}</span>
          <Button className="device-transfer-choose" disabled={!connected} onClick={() => chooser.current?.click()}>{t("lan_live_choose_files")}</Button>
          <input ref={chooser} type="file" multiple hidden className="device-transfer-chooser" onChange={(event) => {
            const files = [...(event.target.files ?? [])];
            event.target.value = "";
            void onChosen(files);
          }} />
        </div>
      </div>
      <aside className="device-transfer-side">
        <h4>{t("lan_live_receivers")}</h4>
        {!connected && <span>{t("lan_live_connect_hint")}</span>}
        {connected && peers.length === 1 && <span className="device-transfer-peer">{names[peers[0].id]}</span>}
        {connected && peers.length > 1 && (
          <>
            <Radio.Group value={target.mode} onChange={(e) => chooseTarget(e.target.value === "all" ? { mode: "all" } : { mode: "selected", deviceIds: recipients })}>
              <Radio value="all">{t("lan_transfer_all_connected", String(peers.length))}</Radio>
              <Radio value="selected">{t("lan_transfer_some_receivers")}</Radio>
            </Radio.Group>
            {target.mode === "selected" && (
              <Checkbox.Group value={recipients} onChange={(ids) => chooseTarget({ mode: "selected", deviceIds: ids as string[] })}
                options={peers.map((p) => ({ value: p.id, label: names[p.id] }))} />
            )}
          </>
        )}
        {targetFailed && <span className="device-transfer-status">{t("lan_live_selection_failed")}</span>}
        <div>
          <Button size="small" onClick={openLanSync}>{t("lan_live_manage_connection")}</Button>
        </div>
        <IncomingFiles t={t} status={status} />
        <h4>{t("lan_live_devices_and_receiving")}</h4>
        <Checkbox checked={!!settings.lan_transfer_save_received_text} onChange={toggle("lan_transfer_save_received_text")}>{t("lan_live_save_received_text")}</Checkbox>
        <Checkbox checked={!!settings.lan_transfer_copy_received_text} onChange={toggle("lan_transfer_copy_received_text")}>{t("lan_live_copy_received_text")}</Checkbox>
        <Checkbox checked={!!settings.lan_transfer_copy_received_files} onChange={toggle("lan_transfer_copy_received_files")}>{t("lan_live_copy_received_files")}</Checkbox>
      </aside>
    </div>
  );
}
