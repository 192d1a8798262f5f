// The folder mirror: the chosen folder, what is mirrored and how, save, sync now with the
// status of the last pass and its issues, the resolution of edited files (conflicts) and the
// cleanup of old copies. Its actions run as the export data task.
import { Alert, Button, Checkbox, Collapse, Input, Modal, Select, Space, Switch, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import { SettingTitleWithHelp } from "../../feedback/HelpPopover";
import { useQuitRisk } from "../../state/quitRisk";
import type { MessageKey } from "../../i18n/catalogue";
import {
  chooseMirrorFolder,
  getMarkdownMirror,
  getMirrorChoices,
  openFolder,
  previewMirrorCleanup,
  previewMirrorConflicts,
  purgeMirrorCleanup,
  resolveMirrorConflicts,
  resolveMirrorDirectory,
  saveMarkdownMirror,
  syncMarkdownMirror,
  type ExportKind,
  type ExportScope,
  type MirrorChoice,
  type MirrorConfig,
  type MirrorState,
} from "./api";
import type { TaskPanelProps } from "./panelProps";

const KINDS: Array<{ value: ExportKind; label: MessageKey }> = [
  { value: "ocr", label: "data_export_kind_ocr" },
  { value: "paste", label: "data_export_kind_paste" },
  { value: "path_ref", label: "data_export_kind_path_ref" },
];
const SCOPES: Array<{ value: ExportScope; label: MessageKey }> = [
  { value: "history", label: "history_export_scope_history" },
  { value: "favorites", label: "history_export_scope_favorites" },
  { value: "archive", label: "history_export_scope_archive" },
];
const SWITCHES = ["includeHistory", "includeCollected", "includeReceived", "includeNotes", "includeSourceApp"] as const;
// Under "More options"; all but the first carry a help text.
const MORE_SWITCHES = ["obsidianLinks", "includeRelated", "keepRemoteImages", "includeRedacted", "allowExternalImages"] as const;
const HELPED = new Set<string>(["includeRelated", "keepRemoteImages", "includeRedacted", "allowExternalImages"]);

const same = (a: MirrorConfig, b: MirrorConfig) => JSON.stringify(a) === JSON.stringify(b);
// "YYYY-MM-DD" of a local day and the start of that day in ms; empty means all time.
const dayText = (ms: number | null) => {
  if (ms === null) return "";
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};
const dayStart = (text: string): number | null => {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() : null;
};

export function MirrorPanel({ t, busy, begin, end }: TaskPanelProps) {
  const [state, setState] = useState<MirrorState | null>(null);
  const [form, setForm] = useState<MirrorConfig | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [choices, setChoices] = useState<{ tags: MirrorChoice[]; groups: MirrorChoice[] } | "failed" | null>(null);
  const [acting, setActing] = useState(false);
  const formRef = useRef<MirrorConfig | null>(null);
  const stateRef = useRef<MirrorState | null>(null);
  formRef.current = form;
  stateRef.current = state;
  // The refs change with the state, not only at the next render: the read that ends every
  // action can answer before that render, and must see the folder or the save just shown.
  const showState = useCallback((next: MirrorState) => {
    stateRef.current = next;
    setState(next);
  }, []);
  const showForm = useCallback((next: MirrorConfig) => {
    formRef.current = next;
    setForm(next);
  }, []);
  const edited = !!(form && state && !same(form, state.config));
  useQuitRisk(() => edited);
  // A failure is shown by its own message when the text is one of the mirror's codes.
  const failureText = (e: unknown) => {
    const text = errorText(e);
    return text.startsWith("mirror_") ? t(text as MessageKey) : t("mirror_failed", text);
  };

  const take = useCallback((next: MirrorState) => {
    const shown = stateRef.current;
    const dirty = !!(shown && formRef.current && !same(formRef.current, shown.config));
    if (dirty && shown && (shown.revision !== next.revision || shown.storageRevision !== next.storageRevision)) {
      setNotice(t("mirror_settings_changed"));
      return;
    }
    showState(next);
    if (!dirty) showForm(next.config);
  }, [t, showState, showForm]);

  const reload = useCallback(() => {
    getMarkdownMirror().then(take, (e) => setFailure(failureText(e)));
  }, [take]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => reload(), [reload]);
  const polling = !!state && (state.config.enabled || state.status.running) && !acting;
  useEffect(() => {
    if (!polling) return;
    const timer = window.setInterval(reload, 3000);
    return () => window.clearInterval(timer);
  }, [polling, reload]);
  const directory = form?.directory ?? "";
  useEffect(() => {
    if (!directory) return;
    getMirrorChoices().then(setChoices, () => setChoices("failed"));
  }, [directory, state?.storageRevision]);

  // Runs one action as the data task; the state is read again afterwards.
  const act = async (work: () => Promise<void>) => {
    if (!begin("mirror_running")) return;
    setActing(true);
    setFailure(null);
    try {
      await work();
    } catch (e) {
      setFailure(failureText(e));
    } finally {
      setActing(false);
      end();
      reload();
    }
  };
  if (!state || !form) {
    return failure ? <Alert type="error" message={failure} data-mirror-failure /> : null;
  }
  const revisions = { revision: state.revision, storageRevision: state.storageRevision };
  const set = <K extends keyof MirrorConfig>(key: K, value: MirrorConfig[K]) => showForm({ ...form, [key]: value });

  const chooseFolder = () => act(async () => {
    const picked = await chooseMirrorFolder(t("mirror_choose_folder"), form.directory);
    if (picked) await useFolder(picked);
  });
  const useFolder = async (path: string) => {
    const resolved = await resolveMirrorDirectory({ path });
    if (resolved !== form.directory) {
      showForm({ ...form, directory: resolved, enabled: false });
      setNotice(`${t(form.directory ? "mirror_folder_changed" : "mirror_folder_new")} ${t("mirror_access_notice")}`);
    }
  };
  // Options that widen what leaves the store, or delete sooner, are confirmed first.
  const reviewLines = () => {
    const was = state.config;
    const lines: string[] = [];
    for (const key of ["includeRedacted", "allowExternalImages", "keepRemoteImages"] as const)
      if (form[key] && !was[key]) lines.push(t(`mirror_${key}_help` as MessageKey));
    if (form.dailyNotes && !was.dailyNotes) lines.push(t("mirror_daily_confirm"));
    const days = form.trashRetentionDays;
    if (days !== null && (was.trashRetentionDays === null || days < was.trashRetentionDays)) lines.push(t("mirror_trash_confirm", days));
    return lines;
  };
  const save = () => act(async () => {
    const lines = reviewLines();
    if (lines.length > 0) {
      const confirmed = await new Promise<boolean>((done) =>
        Modal.confirm({
          title: t("mirror_options_review"),
          className: "mirror-options-dialog",
          content: <ul data-mirror-options-review>{lines.map((l) => <li key={l}>{l}</li>)}</ul>,
          onOk: () => done(true),
          onCancel: () => done(false),
        }));
      if (!confirmed) return;
    }
    const answer = await saveMarkdownMirror({ config: form, ...revisions });
    showState(answer);
    showForm(answer.config);
    setNotice(t("mirror_saved"));
  });
  const sync = () => act(async () => take(await syncMarkdownMirror(revisions)));
  const resolve = () => act(async () => {
    const items = await previewMirrorConflicts(revisions);
    if (items.length === 0) return;
    const confirmed = await new Promise<boolean>((done) =>
      Modal.confirm({
        title: t("mirror_resolve"),
        className: "mirror-resolve-dialog",
        content: (
          <div>
            <p>{t("mirror_resolve_body")}</p>
            <ul data-mirror-resolve-files>{items.flatMap((i) => i.files).map((f) => <li key={f}>{f}</li>)}</ul>
          </div>
        ),
        okText: t("mirror_resolve_confirm"),
        onOk: () => done(true),
        onCancel: () => done(false),
      }));
    if (!confirmed) return;
    take(await resolveMirrorConflicts({ ...revisions, selections: items.map(({ files: _files, ...rest }) => rest) }));
  });
  const cleanup = () => act(async () => {
    const review = await previewMirrorCleanup(revisions);
    if (review.count === 0) {
      setNotice(t("mirror_cleanup_empty"));
      return;
    }
    const confirmed = await new Promise<boolean>((done) =>
      Modal.confirm({
        title: t("mirror_cleanup"),
        content: t("mirror_cleanup_body", review.count, (review.bytes / 1048576).toFixed(1)),
        okText: t("mirror_cleanup_confirm"),
        onOk: () => done(true),
        onCancel: () => done(false),
      }));
    if (!confirmed) return;
    const removed = await purgeMirrorCleanup({ ...revisions, review });
    setNotice(t("mirror_cleanup_done", removed));
  });

  const status = state.status;
  const counts = t("mirror_result", status.scanned, status.written, status.retired, status.conflicts, status.failures);
  const disabled = busy || acting;
  const choiceOptions = (list: MirrorChoice[] | undefined, chosen: string[]) => [
    ...(list ?? []).map((c) => ({ value: c.value, label: c.label })),
    // The catalogue's "Unavailable: {0}" text.
    ...chosen.filter((id) => !(list ?? []).some((c) => c.value === id)).map((id) => ({ value: id, label: t("lan_file_unavailable_count", id) })),
  ];
  // A title with its help popover; the button is named by the help's own label.
  const helped = (name: string, title: string, text: MessageKey, label: MessageKey) => (
    <span data-mirror-help={name}>
      <SettingTitleWithHelp title={title} help={{ text: t(text) }} helpLabel={t(label)} />
    </span>
  );
  const moreOptions = (
    <Space direction="vertical" style={{ width: "100%" }} data-mirror-more>
      <Space wrap>
        {helped("layout", t("mirror_layout"), "mirror_layout_help", "mirror_layout")}
        <Select value={form.dailyNotes ? "daily" : "record"} disabled={disabled} style={{ width: 180 }} data-mirror-layout
          classNames={{ popup: { root: "mirror-layout-popup" } }}
          onChange={(v) => set("dailyNotes", v === "daily")}
          options={[{ value: "record", label: t("mirror_per_record") }, { value: "daily", label: t("mirror_daily") }]} />
      </Space>
      <Space wrap>
        {MORE_SWITCHES.map((key) => (
          <Checkbox key={key} checked={form[key]} disabled={disabled} onChange={(e) => set(key, e.target.checked)} data-mirror-option={key}>
            {HELPED.has(key) ? (
              helped(key, t(`mirror_${key}` as MessageKey), `mirror_${key}_help` as MessageKey, `mirror_${key}` as MessageKey)
            ) : t(`mirror_${key}` as MessageKey)}
          </Checkbox>
        ))}
      </Space>
      <Space wrap>
        <span>{t("mirror_image_limit")}</span>
        <Select value={form.maxImageMib} disabled={disabled} style={{ width: 110 }} onChange={(v) => set("maxImageMib", v)}
          options={[64, 256, 1024].map((n) => ({ value: n, label: `${n} MiB` }))} />
        {helped("retention", t("mirror_trash_policy"), "mirror_retention_help", "mirror_retention_help_label")}
        <Select value={form.trashRetentionDays ?? 0} disabled={disabled} style={{ width: 180 }}
          onChange={(v) => set("trashRetentionDays", v === 0 ? null : v)}
          options={[{ value: 0, label: t("mirror_trash_keep") }, ...[30, 90, 365].map((d) => ({ value: d, label: t("mirror_trash_days", d) }))]} />
      </Space>
      {form.dailyNotes ? <Typography.Text type="secondary" data-mirror-daily-versions>{t("mirror_daily_versions")}</Typography.Text> : null}
    </Space>
  );
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-mirror-panel>
      <Typography.Title level={5}>{helped("mirror", t("mirror_title"), "mirror_help", "mirror_help_label")}</Typography.Title>
      <Typography.Text type="secondary">{t("mirror_intro")}</Typography.Text>
      <Space>
        <Typography.Text data-mirror-directory>{form.directory}</Typography.Text>
        <Button disabled={disabled} onClick={() => void chooseFolder()} data-mirror-choose>
          {t(form.directory ? "mirror_change_folder" : "mirror_choose_folder")}
        </Button>
        {state.outputDirectory ? (
          <Button onClick={() => void openFolder({ path: state.outputDirectory! }).catch((e) => setFailure(failureText(e)))} data-mirror-open>
            {t("settings_open_folder")}
          </Button>
        ) : null}
      </Space>
      <Space>
        <Switch checked={form.enabled} disabled={disabled || !form.directory} onChange={(v) => set("enabled", v)} data-mirror-enabled />
        {helped("schedule", t("mirror_enabled"), "mirror_schedule_help", "mirror_schedule_help_label")}
        <Typography.Text type="secondary">{t(form.enabled ? "mirror_schedule_hint" : "mirror_schedule_off")}</Typography.Text>
      </Space>
      <Typography.Text>{helped("scope", t("mirror_contents"), "mirror_scope_help", "mirror_scope_help_label")}</Typography.Text>
      <Checkbox.Group value={form.kinds} disabled={disabled} onChange={(v) => set("kinds", v as ExportKind[])}>
        {KINDS.map((k) => <Checkbox key={k.value} value={k.value} data-mirror-kind={k.value}>{t(k.label)}</Checkbox>)}
      </Checkbox.Group>
      <Checkbox.Group value={form.scopes} disabled={disabled} onChange={(v) => set("scopes", v as ExportScope[])}>
        {SCOPES.map((s) => <Checkbox key={s.value} value={s.value} data-mirror-scope={s.value}>{t(s.label)}</Checkbox>)}
      </Checkbox.Group>
      {form.directory ? (
        choices === "failed" ? (
          <Alert type="warning" message={t("mirror_choices_failed")}
            action={<Button size="small" onClick={() => getMirrorChoices().then(setChoices, () => setChoices("failed"))}>{t("retry")}</Button>} />
        ) : (
          <Space wrap>
            <Select mode="multiple" style={{ minWidth: 220 }} placeholder={t("mirror_tags")} value={form.tagIds} disabled={disabled}
              maxCount={32} optionFilterProp="label" options={choiceOptions(choices?.tags, form.tagIds)} onChange={(v) => set("tagIds", v)} />
            <Select mode="multiple" style={{ minWidth: 220 }} placeholder={t("mirror_groups")} value={form.groupIds} disabled={disabled}
              maxCount={32} optionFilterProp="label" options={choiceOptions(choices?.groups, form.groupIds)} onChange={(v) => set("groupIds", v)} />
          </Space>
        )
      ) : null}
      <Space wrap>
        {SWITCHES.map((key) => (
          <Checkbox key={key} checked={form[key]} disabled={disabled} onChange={(e) => set(key, e.target.checked)} data-mirror-option={key}>
            {t(`mirror_${key}` as MessageKey)}
          </Checkbox>
        ))}
      </Space>
      {form.includeHistory ? (
        <Space>
          <span>{t("mirror_backfill_from")}</span>
          <Input type="date" value={dayText(form.backfillFrom)} max={dayText(Date.now())} disabled={disabled} data-mirror-backfill
            onChange={(e) => set("backfillFrom", dayStart(e.target.value))} style={{ width: 180 }} />
          {form.backfillFrom === null ? <Typography.Text type="secondary">{t("mirror_backfill_all")}</Typography.Text> : null}
        </Space>
      ) : null}
      <Collapse items={[{ key: "more", label: <span data-mirror-more-toggle>{t("mirror_advanced")}</span>, children: moreOptions }]} />
      <Space>
        <Button type="primary" disabled={disabled || !edited || form.kinds.length === 0 || form.scopes.length === 0} onClick={() => void save()} data-mirror-save>
          {t(form.enabled === state.config.enabled ? "mirror_save" : form.enabled ? "mirror_save_enable" : "mirror_save_disable")}
        </Button>
        <Button disabled={disabled || edited || !state.config.enabled} onClick={() => void sync()} data-mirror-sync>{t("mirror_sync")}</Button>
        {state.outputDirectory ? <Button disabled={disabled} onClick={() => void cleanup()} data-mirror-cleanup>{t("mirror_cleanup")}</Button> : null}
      </Space>
      {edited ? <Typography.Text type="warning">{t("mirror_unsaved")}</Typography.Text> : null}
      {status.revision ? (
        <Typography.Text data-mirror-status>
          {acting ? t("mirror_running") : status.running ? t("mirror_progress", counts) : counts}
          {status.lastSyncAt && !status.running ? ` ${t("mirror_last_sync", new Date(status.lastSyncAt).toLocaleString())}` : ""}
        </Typography.Text>
      ) : null}
      {status.error ? <Alert type="error" message={failureText(status.error)} data-mirror-error /> : null}
      {status.conflicts > 0 ? (
        <Alert type="warning" message={t("mirror_conflict")} data-mirror-conflicts
          action={<Button size="small" disabled={disabled} onClick={() => void resolve()} data-mirror-resolve>{t("mirror_resolve")}</Button>} />
      ) : null}
      {status.issues.length > 0 ? (
        <Collapse items={[{ key: "issues", label: t("mirror_issues", status.issues.length), children: (
          <ul data-mirror-issues>
            {status.issues.map((i, n) => <li key={n}>{i.path ?? `${i.kind}:${i.id}`}: {failureText(i.message)}</li>)}
          </ul>) }]} />
      ) : null}
      {notice ? <Alert type="info" closable onClose={() => setNotice(null)} message={notice} data-mirror-notice /> : null}
      {failure ? <Alert type="error" message={failure} data-mirror-failure /> : null}
    </Space>
  );
}
