// The main window's transfer dialog: takes records and files that views ask to send, lets the
// user choose the receiving devices, checks the files, then sends the batch one request after
// another with its progress, pause, resume and cancel. Direct transfers from the workspace
// start at once, or wait while a batch runs.
import { Alert, Button, Checkbox, Modal, Progress, Radio, Space, Tag } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import {
  TRANSFER_DIRECT_FILES,
  TRANSFER_RECORDS,
  openLanSync,
  type DirectTransferRequest,
  type RecordTransferItem,
} from "../../feedback/transferRequests";
import { syncErrorText, useSyncStatus, type LanSyncStatus } from "../lan-sync";
import * as api from "./api";
import type { FileDescription, TransferItem } from "./api";
import { byteText, clock, fileSizeError, keptRate, peerNames, progressFigures, rateOf } from "./transferMath";
import { TransferRun, requestIds, type Batch, type RunView } from "./transferRun";
import "./device-transfer.css";

const running = (s: LanSyncStatus | null) => s !== null && (s.state === "hosting" || s.state === "connected") && !!s.localPeerId;
const otherPeers = (s: LanSyncStatus | null) => (s && running(s) ? s.peers.filter((p) => p.id !== s.localPeerId) : []);

interface Pending {
  items: TransferItem[];
  inspection: Map<string, FileDescription> | null;
  inspectError: string | null;
}

const itemKey = (item: TransferItem) => `${item.kind}:${item.id}`;

export function TransferDialog({ t }: { t: Translator; open?: boolean }) {
  const { status } = useSyncStatus(t);
  const statusRef = useRef(status);
  statusRef.current = status;
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);
  const [choice, setChoice] = useState<{ mode: "all" | "selected"; ids: string[] }>({ mode: "all", ids: [] });
  const [view, setView] = useState<RunView | null>(null);
  const [batchNames, setBatchNames] = useState<Record<string, string>>({});
  const [targets, setTargets] = useState<string[]>([]);
  const [controlBusy, setControlBusy] = useState(false);
  const [queue, setQueue] = useState<DirectTransferRequest[]>([]);
  const queueRef = useRef(queue);
  queueRef.current = queue;
  const run = useRef<TransferRun | null>(null);
  const samples = useRef<Array<{ at: number; done: number }>>([]);
  const startedAt = useRef(0);
  const endedAt = useRef(0);
  // The speed while bytes last moved: a paused transfer still shows it, and the time left at it.
  const runningRate = useRef(0);
  const inspectGeneration = useRef(0);

  const active = () => run.current !== null && view !== null && !["complete", "failed", "cancelled"].includes(run.current.state.phase);

  const startBatch = useCallback(
    (batch: Batch) => {
      const next = new TransferRun(batch, api, setView);
      run.current = next;
      samples.current = [];
      runningRate.current = 0;
      startedAt.current = Date.now();
      endedAt.current = 0;
      setBatchNames(batch.peerNames);
      setTargets(batch.targets);
      setView(next.state);
      setPending(null);
      setOpen(true);
      void next.run().then(() => {
        endedAt.current = Date.now();
        const end = next.state;
        if (end.phase === "failed") toast({ kind: "error", text: `${t("lan_transfer_interrupted")}：${syncErrorText(t, end.error ?? "SYNC_FILE_WRITE_FAILED")}` });
        if (end.phase === "cancelled") toast({ kind: "info", text: t("lan_transfer_cancelled_notice") });
        if (run.current !== next) return;
        run.current = null;
        const [first, ...rest] = queueRef.current;
        if (first && end.phase === "complete") {
          setQueue(rest);
          startDirectRef.current(first);
        } else if (end.phase !== "complete") {
          setQueue([]);
        }
      });
    },
    [t],
  );

  const startDirect = useCallback(
    (request: DirectTransferRequest) => {
      const s = statusRef.current;
      const peers = otherPeers(s);
      if (!running(s) || s!.localPeerId !== request.localPeerId || request.targets.length === 0 || !request.targets.every((id) => peers.some((p) => p.id === id))) {
        toast({ kind: "warning", text: t("lan_transfer_targets_left") });
        return;
      }
      const items: TransferItem[] = [];
      for (const path of new Set(request.paths ?? [])) items.push({ kind: "direct", id: path });
      for (const file of request.files ?? []) items.push({ kind: "direct", id: crypto.randomUUID(), file });
      if (items.length === 0) return;
      const ids = requestIds(items.length);
      startBatch({ localPeerId: request.localPeerId, targets: request.targets, peerNames: peerNames(peers), requests: items.map((item, i) => ({ id: ids[i], item })), onComplete: request.onComplete });
    },
    [startBatch, t],
  );
  const startDirectRef = useRef(startDirect);
  startDirectRef.current = startDirect;

  const inspect = useCallback(async (items: TransferItem[]) => {
    const generation = ++inspectGeneration.current;
    setPending({ items, inspection: null, inspectError: null });
    const found = new Map<string, FileDescription>();
    try {
      const refs = items.filter((i) => i.kind === "path").map((i) => i.id);
      const paths = items.filter((i) => i.kind === "direct" && !i.file).map((i) => i.id);
      for (const d of refs.length ? await api.describeLanFiles({ ids: refs }) : []) found.set(`path:${d.id}`, d);
      for (const d of paths.length ? await api.describeLanPaths({ paths }) : []) found.set(`direct:${d.id}`, d);
      for (const i of items)
        if (i.file) found.set(itemKey(i), { id: i.id, name: i.file.name, size: i.file.size, error: fileSizeError(i.file.size) });
      if (generation === inspectGeneration.current) setPending({ items, inspection: found, inspectError: null });
    } catch (error) {
      if (generation === inspectGeneration.current) setPending({ items, inspection: null, inspectError: syncErrorText(t, error) });
    }
  }, [t]);

  // Requests from the content views and the workspace.
  useEffect(() => {
    const onRecords = (event: Event) => {
      const items = ((event as CustomEvent<RecordTransferItem[]>).detail ?? []).map((i): TransferItem => ({ kind: i.kind, id: i.id, group: i.group ?? null }));
      if (active() || controlBusy) {
        toast({ kind: "warning", text: t("lan_transfer_busy_refused") });
        return;
      }
      const peers = otherPeers(statusRef.current);
      if (peers.length === 0) {
        toast({ kind: "warning", text: t("lan_transfer_need_receiver") });
        openLanSync();
        return;
      }
      run.current = null;
      setView(null);
      setOpen(true);
      void inspect(items);
    };
    const onDirect = (event: Event) => {
      const request = (event as CustomEvent<DirectTransferRequest>).detail;
      if (!request) return;
      if (active()) setQueue((q) => [...q, request]);
      else startDirect(request);
    };
    window.addEventListener(TRANSFER_RECORDS, onRecords);
    window.addEventListener(TRANSFER_DIRECT_FILES, onDirect);
    return () => {
      window.removeEventListener(TRANSFER_RECORDS, onRecords);
      window.removeEventListener(TRANSFER_DIRECT_FILES, onDirect);
    };
  });

  // A session that changes, or a receiver that leaves, stops the batch and the waiting requests.
  useEffect(() => {
    const current = run.current;
    const peers = otherPeers(status);
    const gone = (ids: string[], peer: string) => !running(status) || status!.localPeerId !== peer || !ids.every((id) => peers.some((p) => p.id === id));
    if (current && view && !["complete", "failed", "cancelled"].includes(view.phase) && status !== null && gone(targets, current.batchPeer)) {
      current.abort();
      toast({ kind: "warning", text: t("lan_transfer_targets_left") });
    }
    if (status !== null && queue.some((q) => gone(q.targets, q.localPeerId))) {
      setQueue((q) => q.filter((r) => !gone(r.targets, r.localPeerId)));
      toast({ kind: "warning", text: t("lan_transfer_targets_left") });
    }
  }, [status, targets, view, queue, t]);

  useEffect(() => () => run.current?.abort(), []);

  // Rate samples, one per published view.
  if (view?.progress) {
    const figures = progressFigures(view.progress, targets.length);
    const last = samples.current[samples.current.length - 1];
    if (!last || last.done !== figures.done) samples.current.push({ at: Date.now(), done: figures.done });
    samples.current = samples.current.filter((s) => Date.now() - s.at <= 5000);
    const measured = rateOf(samples.current, Date.now());
    if (!view.paused) runningRate.current = keptRate(runningRate.current, measured, figures.done, startedAt.current, Date.now());
  }

  const control = async (action: "pause" | "resume" | "cancel") => {
    const current = run.current;
    if (!current || controlBusy) return;
    setControlBusy(true);
    try {
      if (action === "pause") await current.pause();
      else if (action === "resume") await current.resume();
      else {
        setQueue([]);
        await current.cancel();
      }
    } catch (error) {
      toast({ kind: "error", text: `${t("lan_transfer_control_failed")}：${syncErrorText(t, error)}` });
    } finally {
      setControlBusy(false);
    }
  };

  const peers = otherPeers(status);
  const names = peerNames(peers);
  const chosenTargets = peers.length === 1 ? [peers[0].id] : choice.mode === "all" ? peers.map((p) => p.id) : choice.ids.filter((id) => peers.some((p) => p.id === id));

  const send = (skipFailed: boolean) => {
    if (!pending || !status?.localPeerId) return;
    let items = pending.items;
    if (skipFailed && pending.inspection) {
      const failed = new Set(items.filter((i) => pending.inspection!.get(itemKey(i))?.error).map(itemKey));
      const brokenGroups = new Set(items.filter((i) => failed.has(itemKey(i)) && i.group).map((i) => i.group!.id));
      items = items.filter((i) => !failed.has(itemKey(i))).map((i) => (i.group && brokenGroups.has(i.group.id) ? { ...i, group: null } : i));
    }
    const ids = requestIds(items.length);
    startBatch({ localPeerId: status.localPeerId, targets: chosenTargets, peerNames: names, requests: items.map((item, i) => ({ id: ids[i], item })) });
  };

  const close = () => {
    if (active()) return;
    setOpen(false);
    setPending(null);
  };

  return (
    <Modal open={open} title={t("lan_transfer_title")} onCancel={close} closable={!active()} maskClosable={false} width={560}
      footer={footer()} wrapClassName="device-transfer-dialog" destroyOnHidden>
      <div className="transfer-dialog-body" data-phase={view ? (view.paused && !isEnded(view) ? "paused" : view.phase) : pending ? "choosing" : "idle"}>
        {pending && pendingBody(pending)}
        {view && runBody(view)}
        {queue.length > 0 && (
          <div className="transfer-queue">
            <span>{t("lan_transfer_queued_files", String(queue.reduce((n, q) => n + (q.paths?.length ?? 0) + (q.files?.length ?? 0), 0)))}</span>
            <Button size="small" onClick={() => setQueue([])}>{t("lan_transfer_drop_queue")}</Button>
          </div>
        )}
      </div>
    </Modal>
  );

  function footer() {
    if (pending) {
      const { inspection } = pending;
      const failed = inspection ? pending.items.filter((i) => inspection.get(itemKey(i))?.error).length : 0;
      const missing = inspection ? pending.items.filter((i) => (i.kind === "path" || i.kind === "direct") && !inspection.has(itemKey(i))).length : 0;
      const ready = inspection !== null && missing === 0 && chosenTargets.length > 0;
      return (
        <Space>
          {(pending.inspectError || missing > 0) && <Button onClick={() => void inspect(pending.items)}>{t("lan_transfer_recheck")}</Button>}
          {failed > 0 && <Button disabled={!ready || failed === pending.items.length} onClick={() => send(true)}>{t("lan_transfer_skip_and_send", String(pending.items.length - failed))}</Button>}
          <Button type="primary" disabled={!ready || failed > 0} onClick={() => send(false)}>{t("lan_transfer_send")}</Button>
        </Space>
      );
    }
    if (!view) return null;
    if (isEnded(view)) return <Button onClick={close}>{t("close")}</Button>;
    return (
      <Space>
        {view.paused ? (
          <Button className="transfer-resume" disabled={controlBusy} onClick={() => void control("resume")}>{t("lan_transfer_resume")}</Button>
        ) : (
          <Button className="transfer-pause" disabled={controlBusy} onClick={() => void control("pause")}>{t("lan_transfer_pause")}</Button>
        )}
        <Button danger className="transfer-cancel" disabled={controlBusy} onClick={() => void control("cancel")}>{t("lan_transfer_stop")}</Button>
      </Space>
    );
  }

  function pendingBody(p: Pending) {
    const groups = new Set(p.items.filter((i) => i.group).map((i) => i.group!.id));
    const failed = p.inspection ? p.items.filter((i) => p.inspection!.get(itemKey(i))?.error) : [];
    const missing = p.inspection ? p.items.filter((i) => (i.kind === "path" || i.kind === "direct") && !p.inspection!.has(itemKey(i))).length : 0;
    return (
      <div className="transfer-pending">
        <div className="transfer-summary">{groups.size > 0 ? t("lan_transfer_group_count", String(groups.size), String(p.items.length)) : t("lan_transfer_item_count", String(p.items.length))}</div>
        {peers.length === 1 ? (
          <div className="transfer-targets">{t("lan_transfer_single_receiver", names[peers[0].id])}</div>
        ) : (
          <div className="transfer-targets">
            <Radio.Group value={choice.mode} onChange={(e) => setChoice({ ...choice, mode: e.target.value })}>
              <Radio value="all">{t("lan_transfer_all_connected", String(peers.length))}</Radio>
              <Radio value="selected">{t("lan_transfer_some_receivers")}</Radio>
            </Radio.Group>
            {choice.mode === "selected" && (
              <Checkbox.Group value={choice.ids} onChange={(ids) => setChoice({ mode: "selected", ids: ids as string[] })}
                options={peers.map((peer) => ({ value: peer.id, label: names[peer.id] }))} />
            )}
          </div>
        )}
        {!p.inspection && !p.inspectError && <div className="transfer-note">{t("lan_transfer_inspecting")}</div>}
        {p.inspectError && <Alert type="error" showIcon message={p.inspectError} />}
        {missing > 0 && <Alert type="warning" showIcon message={t("lan_transfer_inspection_missing")} />}
        {failed.length > 0 && (
          <Alert type="warning" showIcon message={t("lan_transfer_files_unsendable", String(failed.length))}
            description={<ul className="transfer-failed-list">{failed.map((i) => {
              const d = p.inspection!.get(itemKey(i))!;
              return <li key={itemKey(i)}>{d.name || i.id}：{syncErrorText(t, d.error)}</li>;
            })}</ul>} />
        )}
      </div>
    );
  }

  function runBody(v: RunView) {
    const figures = v.progress ? progressFigures(v.progress, targets.length) : null;
    const ended = isEnded(v);
    const rate = v.paused && !ended ? runningRate.current : rateOf(samples.current, Date.now());
    const elapsed = ((ended && endedAt.current ? endedAt.current : Date.now()) - startedAt.current) / 1000;
    const remaining = figures && rate > 0 ? (figures.total - figures.done) / rate : 0;
    const phase = v.paused && !isEnded(v) ? "paused" : v.phase;
    const color = phase === "failed" ? "error" : phase === "complete" ? "success" : phase === "paused" || phase === "cancelled" ? "warning" : "processing";
    return (
      <div className="transfer-run">
        <div className="transfer-run-head">
          <Tag color={color} className="transfer-state">{t(`lan_transfer_state_${phase}` as MessageKey)}</Tag>
          <span className="transfer-name" title={v.name}>{v.name}</span>
        </div>
        <div className="transfer-count">{t("lan_transfer_submitted_count", String(v.submitted), String(v.count))}</div>
        {v.prepared && v.phase === "preparing" && (
          <div className="transfer-prepared">
            <Progress percent={v.prepared.size ? Math.floor((v.prepared.bytes / v.prepared.size) * 100) : 100} size="small" />
            {t("lan_transfer_prepared_bytes", byteText(v.prepared.bytes), byteText(v.prepared.size))}
          </div>
        )}
        {v.progress?.phase === "preparing" && (
          <div className="transfer-prepared">{t("lan_transfer_prepared_bytes", byteText(v.progress.preparedBytes), byteText(v.progress.size))}</div>
        )}
        {figures && v.progress && (
          <>
            <Progress className="transfer-progress" data-done={figures.done} data-total={figures.total} percent={figures.percent} status={phase === "failed" ? "exception" : phase === "complete" ? "success" : "active"} />
            <div className="transfer-figures">
              <span>{t("lan_transfer_bytes_done", byteText(figures.done), byteText(figures.total))}</span>
              {!ended && <span>{t("lan_transfer_rate", byteText(Math.round(rate)))}</span>}
              <span>{t("lan_transfer_times", clock(elapsed), clock(ended ? 0 : remaining))}</span>
            </div>
            <ul className="transfer-receipts">
              {targets.map((id) => {
                const receipt = v.progress!.receipts.find((r) => r.peerId === id);
                const size = v.progress!.size;
                return (
                  <li key={id}>
                    <span className="transfer-receiver">{batchNames[id] ?? id}</span>
                    <span>{receipt?.complete ? t("lan_transfer_receiver_done") : receipt?.error ? syncErrorText(t, receipt.error) : `${size ? Math.min(99, Math.floor(((receipt?.bytes ?? 0) / size) * 100)) : 0}%`}</span>
                  </li>
                );
              })}
            </ul>
          </>
        )}
        {v.error && <Alert type={v.phase === "failed" ? "error" : "warning"} showIcon message={syncErrorText(t, v.error)} />}
      </div>
    );
  }
}

function isEnded(v: RunView) {
  return v.phase === "complete" || v.phase === "failed" || v.phase === "cancelled";
}

export default TransferDialog;
