// The "App rules" section of the tag manager drawer: the detection and automatic-tag switches,
// the Handy switch, the application list with its filters, and the rule editor. One change
// runs at a time; every change reloads the overview.
import { Alert, Button, Checkbox, Collapse, Input, List, Modal, Segmented, Space, Switch, Tag as AntTag, Typography } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { listen } from "../../ipc";
import { toast } from "../../feedback/toast";
import { TagPicker, listTags } from "../../record-tags";
import {
  listSourceApplications,
  previewSourceApplication,
  saveSourceApplicationRule,
  setHandyCollectionEnabled,
  setSourceAppAutoTagEnabled,
  setSourceApplicationExcluded,
  setSourceApplicationsEnabled,
  type SourceAppIdentity,
  type SourceAppOverview,
  type SourceApplication,
} from "./api";
import { autoTagName, changeFailureKey, filterApplications, offeredFilters, orderApplications, sharedNames, type AppFilter } from "./sourceAppRules";
import "./source-apps.css";
import { saveSettings, useSettings } from "../../app-settings";
import type { MessageKey } from "../../i18n/catalogue";

// What the back end's reasons for not reading the dictation program's history say to the user.
const HANDY_ERROR_TEXT: Partial<Record<string, MessageKey>> = {
  not_found: "source_apps_handy_not_found",
  read_failed: "source_apps_handy_read_failed",
  schema_changed: "source_apps_handy_schema_changed",
};

interface Draft {
  app: SourceAppIdentity & { rowVersion: number };
  tagIds: string[];
  excluded: boolean;
  allowInferred: boolean;
}

export default function SourceAppRulesView({ t, open }: ViewProps) {
  const { settings } = useSettings();
  const [overview, setOverview] = useState<SourceAppOverview | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [tagNames, setTagNames] = useState<Map<string, string>>(new Map());
  const [tagsFailed, setTagsFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<AppFilter>("all");
  const [draft, setDraft] = useState<Draft | null>(null);
  const [draftError, setDraftError] = useState<string | null>(null);
  const [addPath, setAddPath] = useState("");
  const sequence = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++sequence.current;
    try {
      const [next, tags] = await Promise.all([listSourceApplications(), listTags().then((list) => list, () => null)]);
      if (mine !== sequence.current) return;
      setOverview(next);
      setLoadFailed(false);
      setTagsFailed(tags === null);
      if (tags) setTagNames(new Map(tags.map((tag) => [tag.id, tag.name])));
    } catch {
      if (mine === sequence.current) setLoadFailed(true);
    }
  }, []);

  useEffect(() => {
    if (open === false) return;
    void reload();
    const undo = [listen("source-applications-changed", () => void reload())];
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      for (const p of undo) void p.then((stop) => stop());
    };
  }, [open, reload]);

  // One change at a time; the overview is read again after each.
  const change = async (run: () => Promise<unknown>, success?: string): Promise<boolean> => {
    if (busy) return false;
    setBusy(true);
    try {
      await run();
      if (success) toast({ kind: "success", text: success });
      return true;
    } catch (error) {
      toast({ kind: "error", text: t(changeFailureKey(error)) });
      return false;
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const hidden = useMemo(() => new Set<string>((settings.hidden_source_app_ids as string[] | undefined) ?? []), [settings.hidden_source_app_ids]);
  const apps = useMemo(() => orderApplications(overview?.applications ?? [], overview?.handy.application?.id ?? null), [overview]);
  const filters = offeredFilters(apps, hidden);
  const activeFilter = filters.includes(filter) ? filter : "all";
  const tagName = (id: string) => tagNames.get(id) ?? id;
  const shown = filterApplications(apps, activeFilter, hidden, query, tagName);
  const twins = sharedNames(apps);
  const enabled = overview?.enabled === true;

  const setHidden = (app: SourceApplication, hide: boolean) => {
    const next = hide ? [...hidden, app.id] : [...hidden].filter((id) => id !== app.id);
    void saveSettings({ hidden_source_app_ids: next }).then((saved) => {
      if (!saved) return;
      toast({ kind: "success", text: t(hide ? "app_rules_hidden_notice" : "app_rules_shown_notice", app.name) });
      if (!hide && next.length === 0) setFilter("all");
    });
  };

  const edit = (app: SourceAppIdentity & { rowVersion: number }, rule?: SourceApplication) => {
    setDraftError(null);
    setDraft({ app, tagIds: rule?.tagIds ?? [], excluded: rule?.excluded ?? false, allowInferred: rule?.allowInferred ?? false });
  };

  const addByPath = async () => {
    try {
      const found = await previewSourceApplication({ path: addPath.trim() });
      const known = apps.find((a) => a.id === found.id);
      edit(known ?? { ...found, rowVersion: 0 }, known);
      setAddPath("");
    } catch {
      toast({ kind: "error", text: t("app_rules_unreadable") });
    }
  };

  const saveDraft = async () => {
    if (!draft || busy) return;
    setBusy(true);
    try {
      await saveSourceApplicationRule({
        appId: draft.app.id,
        path: draft.app.path,
        expectedRowVersion: draft.app.rowVersion,
        tagIds: draft.tagIds,
        excluded: draft.excluded,
        allowInferred: draft.allowInferred,
      });
      toast({ kind: "success", text: t("app_rules_saved") });
      setDraft(null);
    } catch (error) {
      // The editor stays open; a conflict asks for a fresh list first.
      setDraftError(t(changeFailureKey(error)));
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const note = !enabled ? "app_rules_note_off" : settings.clipboard_collection_enabled ? "app_rules_note_on" : "app_rules_note_collection_off";
  const handy = overview?.handy;
  const handyInactive = overview?.handyEnabled && (!enabled || !settings.clipboard_collection_enabled || settings.clipboard_collect_text === false);
  const autoTag = draft ? autoTagName(draft.app.name) : null;

  return (
    <section className="source-app-rules" data-source-app-rules="" aria-busy={busy}>
      <Typography.Title level={5}>{t("app_rules_title")}</Typography.Title>
      {loadFailed && (
        <Alert type="error" showIcon title={t("app_rules_load_failed")} action={<Button size="small" onClick={() => void reload()}>{t("retry")}</Button>} />
      )}
      <Collapse
        size="small"
        items={[
          {
            key: "defaults",
            label: `${t("app_rules_defaults")} · ${t(enabled ? "app_rules_summary_on" : "app_rules_summary_off")}`,
            children: (
              <Space direction="vertical">
                <label className="source-app-switch">
                  <Switch size="small" checked={enabled} disabled={busy || !overview} data-switch="detection"
                    onChange={(on) => void change(() => setSourceApplicationsEnabled({ enabled: on }))} />
                  {t("app_rules_detect")}
                </label>
                <Typography.Text type="secondary">{t(note)}</Typography.Text>
                <label className="source-app-switch">
                  <Switch size="small" checked={overview?.autoTagEnabled === true} disabled={busy || !enabled} data-switch="auto-tag"
                    onChange={(on) => void change(() => setSourceAppAutoTagEnabled({ enabled: on }))} />
                  {t("app_rules_auto_tag")}
                </label>
                <label className="source-app-switch">
                  <Switch size="small" checked={overview?.handyEnabled === true} disabled={busy || (!handy?.available && !overview?.handyEnabled)}
                    onChange={(on) => void change(() => setHandyCollectionEnabled({ enabled: on }))} />
                  {t("app_rules_handy")}
                </label>
                <Typography.Text type="secondary">{t("app_rules_handy_desc")}</Typography.Text>
                {handyInactive && <Typography.Text type="warning">{t("app_rules_handy_inactive")}</Typography.Text>}
                {handy?.error && (
                  <Alert type={handy.error === "not_found" ? "info" : "warning"} showIcon title={t(HANDY_ERROR_TEXT[handy.error] ?? "source_apps_handy_read_failed")}
                    action={<Button size="small" onClick={() => void reload()}>{t("retry")}</Button>} />
                )}
              </Space>
            ),
          },
        ]}
      />
      <Space className="source-app-toolbar" wrap>
        <Input.Search allowClear size="small" placeholder={t("app_rules_search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        <Segmented<AppFilter> size="small" value={activeFilter} onChange={setFilter}
          options={filters.map((f) => ({ value: f, label: t(`app_rules_filter_${f}`) }))} />
      </Space>
      <Space.Compact className="source-app-add">
        <Input size="small" placeholder={t("app_rules_pick_title")} value={addPath} onChange={(e) => setAddPath(e.target.value)} onPressEnter={() => void addByPath()} />
        <Button size="small" disabled={!addPath.trim()} onClick={() => void addByPath()}>{t("app_rules_add")}</Button>
      </Space.Compact>
      <List
        size="small"
        dataSource={shown}
        locale={{ emptyText: t("app_rules_empty") }}
        renderItem={(app) => (
          <List.Item data-app-id={app.id} data-app-name={app.name}
            actions={[
              app.excluded ? (
                <Button key="restore" size="small" type="link" disabled={busy}
                  onClick={() => void change(() => setSourceApplicationExcluded({ appId: app.id, excluded: false, expectedRowVersion: app.rowVersion }), t("source_apps_restored", app.name))}>
                  {t("app_rules_restore")}
                </Button>
              ) : null,
              <Button key="edit" size="small" type="link" disabled={busy} data-action="edit" onClick={() => edit(app, app)}>{t("app_rules_edit")}</Button>,
              <Button key="hide" size="small" type="link" onClick={() => setHidden(app, !hidden.has(app.id))}>{t(hidden.has(app.id) ? "app_rules_show" : "app_rules_hide")}</Button>,
            ].filter(Boolean)}>
            <List.Item.Meta
              title={<span>{app.name}{app.excluded && <AntTag className="source-app-badge">{t("app_rules_filter_excluded")}</AntTag>}</span>}
              description={
                <span>
                  {twins.has(app.name.toLowerCase()) && <span className="source-app-path">{app.path}</span>}
                  {app.tagIds.map((id) => <AntTag key={id} data-tag-id={id}>{tagName(id)}</AntTag>)}
                </span>
              }
            />
          </List.Item>
        )}
      />
      <Modal open={draft !== null} title={t("app_rules_edit_title")} okText={t("save")} cancelText={t("cancel")} confirmLoading={busy}
        okButtonProps={{ disabled: tagsFailed, "data-action": "save-rule" }} onOk={() => void saveDraft()} onCancel={() => setDraft(null)} destroyOnHidden>
        {draft && (
          <Space direction="vertical" className="source-app-editor" data-editing={draft.app.id}>
            <Typography.Text strong>{draft.app.name}</Typography.Text>
            <Typography.Text type="secondary">{draft.app.path}</Typography.Text>
            {draftError && <Alert type="error" showIcon title={draftError} data-rule-error="" />}
            <Typography.Text>{t("app_rules_tags")}</Typography.Text>
            <TagPicker t={t} compact
              selection={(id) => (draft.tagIds.includes(id) ? "all" : "none")}
              onToggle={(id) => setDraft({ ...draft, tagIds: draft.tagIds.includes(id) ? draft.tagIds.filter((x) => x !== id) : [...draft.tagIds, id] })}
              onChoose={(id) => setDraft({ ...draft, tagIds: draft.tagIds.includes(id) ? draft.tagIds : [...draft.tagIds, id] })} />
            {draft.tagIds.length === 0 && overview?.autoTagEnabled && (
              <Typography.Text type="secondary">{autoTag ? t("app_rules_auto_tag_hint", autoTag) : t("app_rules_auto_tag_invalid")}</Typography.Text>
            )}
            <Checkbox checked={draft.excluded} onChange={(e) => setDraft({ ...draft, excluded: e.target.checked })}>{t("app_rules_exclude")}</Checkbox>
            <Checkbox checked={draft.allowInferred} onChange={(e) => setDraft({ ...draft, allowInferred: e.target.checked })}>{t("app_rules_inferred")}</Checkbox>
            <Typography.Text type="secondary">{t("app_rules_save_help")}</Typography.Text>
          </Space>
        )}
      </Modal>
    </section>
  );
}
