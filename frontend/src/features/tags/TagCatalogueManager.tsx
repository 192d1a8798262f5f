// The tag manager's catalogue section: create, rename and delete user tags, and the usage of
// every tag, which leads to the tag's records. System tags are listed apart; the back end refuses
// changing them with its own text.
import { Button, Dropdown, Input, Popconfirm, Segmented, Switch, App as AntApp } from "antd";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useFailureMessages } from "../../feedback/failureNotice";
import { getTagUsageSummary } from "../../record-tags/api";
import { navigateToTag } from "../../record-tags/tagNavigation";
import { isSystemTag, MAX_TAG_NAME, SYNC_TAG, SYSTEM_TAGS, tagDisplayName, tagNameKey, tagNameProblem, type Tag } from "../../record-tags/tagRules";
import "../../record-tags/tags.css";
import { createTag, deleteTag, renameTag, useTagStore, requestTags, retryTags } from "../../record-tags/tagStore";
import { type RecordKind } from "../../records";
import { saveSettings, useSettings } from "../../app-settings";

const KINDS: readonly RecordKind[] = ["ocr", "paste", "path_ref"];
type KindCounts = Record<RecordKind, number>;
type Usage = Record<string, KindCounts>;

function readUsage(answer: unknown): Usage {
  if (!answer || typeof answer !== "object") throw new Error("get_tag_usage_summary returned an invalid answer");
  const out: Usage = {};
  for (const [id, counts] of Object.entries(answer as Record<string, Record<string, unknown>>)) {
    const parts = KINDS.map((kind) => counts?.[kind]);
    if (!parts.every((n) => typeof n === "number" && Number.isSafeInteger(n) && n >= 0)) throw new Error("get_tag_usage_summary returned an invalid answer");
    out[id] = { ocr: parts[0] as number, paste: parts[1] as number, path_ref: parts[2] as number };
  }
  return out;
}

const totalOf = (counts: KindCounts | undefined) => (counts ? counts.ocr + counts.paste + counts.path_ref : undefined);

/** The problem of a name typed into the manager, as a message key; `except` is the tag being renamed. */
function nameProblem(name: string, tags: readonly Tag[], except: string | null) {
  const problem = tagNameProblem(name);
  if (problem) return problem;
  const key = tagNameKey(name);
  return tags.some((tag) => !isSystemTag(tag.id) && tag.id !== except && tagNameKey(tag.name) === key) ? "tag_name_duplicate" : null;
}

type Visibility = "all" | "visible" | "hidden";

const REFRESH_EVENTS = ["tessmark:history-data-changed", "tessmark:image-group-records-changed", "tessmark:ai-workspace-changed", "tessmark:lan-sync-history-changed"];

export function TagCatalogueManager({ t, open }: { t: Translator; open?: boolean }) {
  const store = useTagStore();
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const [section, setSection] = useState<"custom" | "system">("custom");
  const [draft, setDraft] = useState("");
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<{ id: string; name: string } | null>(null);
  const [usage, setUsage] = useState<Usage | null>(null);
  const [visibility, setVisibility] = useState<Visibility>("all");
  const { settings } = useSettings();
  const hiddenIds = useMemo(() => new Set((settings.hidden_tag_ids as string[] | undefined) ?? []), [settings.hidden_tag_ids]);
  // The "Synced" badge follows its own setting instead of the hidden list.
  const isShown = (id: string) => (id === SYNC_TAG ? settings.lan_sync_keep_received_badges !== false : !hiddenIds.has(id));

  const loadUsage = useCallback(async () => {
    try {
      setUsage(readUsage(await getTagUsageSummary()));
    } catch {
      setUsage(null);
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    requestTags();
    void loadUsage();
    const reload = () => void loadUsage();
    window.addEventListener("focus", reload);
    for (const name of REFRESH_EVENTS) window.addEventListener(name, reload);
    return () => {
      window.removeEventListener("focus", reload);
      for (const name of REFRESH_EVENTS) window.removeEventListener(name, reload);
    };
  }, [open, loadUsage, store.revision]);

  // System tags and badges in their fixed order, each with its catalogue entry where it has one.
  const listed = useMemo(
    () =>
      section === "system"
        ? SYSTEM_TAGS.map((s) => store.byId.get(s.id) ?? { id: s.id, name: s.id, rowVersion: 0, usageCount: 0 })
        : store.tags.filter((tag) => !isSystemTag(tag.id)),
    [store.tags, store.byId, section],
  );
  const shown = listed.filter((tag) => visibility === "all" || isShown(tag.id) === (visibility === "visible"));
  const setShown = async (id: string, on: boolean) => {
    const patch =
      id === SYNC_TAG
        ? { lan_sync_keep_received_badges: on }
        : { hidden_tag_ids: on ? [...hiddenIds].filter((h) => h !== id) : [...hiddenIds, id] };
    if (!(await saveSettings(patch))) failures.error("tag_visibility_failed");
  };
  const draftProblem = touched || [...draft.trim()].length > MAX_TAG_NAME ? nameProblem(draft, store.tags, null) : null;
  const editProblem = editing ? nameProblem(editing.name, store.tags, editing.id) : null;
  const usageText = (tag: Tag) => {
    const count = totalOf(usage?.[tag.id]);
    if (usage === null || count === undefined) return t("tag_usage_unknown");
    return count === 0 ? t("tag_unused") : t("tag_usage_count", count);
  };
  // The records of a tag: straight to the one kind that has them, else a menu of the kinds.
  const usageCell = (tag: Tag) => {
    const counts = usage?.[tag.id];
    const used = counts ? KINDS.filter((kind) => counts[kind] > 0) : [];
    const text = usageText(tag);
    if (!counts || used.length === 0) return <span className="tag-manager-usage">{text}</span>;
    if (used.length === 1) {
      return (
        <Button size="small" type="link" className="tag-manager-usage" data-usage-kinds={used.join(" ")} onClick={() => navigateToTag(used[0]!, tag.id)}>
          {text}
        </Button>
      );
    }
    return (
      <Dropdown
        trigger={["click"]}
        menu={{
          "aria-label": t("tag_choose_record_kind"),
          className: "tag-manager-usage-menu",
          items: used.map((kind) => ({ key: kind, label: `${t(`archive_kind_${kind}`)} (${counts[kind]})` })),
          onClick: ({ key }) => navigateToTag(key as RecordKind, tag.id),
        }}
      >
        <Button size="small" type="link" className="tag-manager-usage" data-usage-kinds={used.join(" ")}>
          {text}
        </Button>
      </Dropdown>
    );
  };

  const create = async () => {
    setTouched(true);
    if (nameProblem(draft, store.tags, null)) return;
    setBusy(true);
    try {
      const tag = await createTag(draft);
      message.success(t("tag_created", tag.name));
      setDraft("");
      setTouched(false);
    } catch (error) {
      failures.error("tag_create_failed", error);
    } finally {
      setBusy(false);
    }
  };

  const rename = async () => {
    if (!editing || editProblem) return;
    setBusy(true);
    try {
      await renameTag(editing.id, editing.name);
      setEditing(null);
    } catch (error) {
      failures.error("tag_rename_failed", error);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (tag: Tag) => {
    try {
      await deleteTag(tag.id);
      void loadUsage();
    } catch (error) {
      failures.error("tag_delete_failed", error);
    }
  };

  return (
    <div className="tag-manager" data-section={section}>
      <Segmented
        value={section}
        onChange={(value) => setSection(value as "custom" | "system")}
        options={[
          { value: "custom", label: t("tag_custom") },
          { value: "system", label: t("tag_system") },
        ]}
      />
      <Segmented
        size="small"
        className="tag-manager-visibility-filter"
        aria-label={t("tag_visibility_filter")}
        value={visibility}
        onChange={(value) => setVisibility(value as Visibility)}
        options={[
          { value: "all", label: t("tag_filter_all") },
          { value: "visible", label: t("tag_filter_visible") },
          { value: "hidden", label: t("tag_filter_hidden") },
        ]}
      />
      {section === "custom" && (
        <div className="tag-manager-create">
          <Input
            className="tag-manager-new-name"
            aria-label={t("tag_new_name_aria")}
            placeholder={t("tag_new_name_placeholder")}
            value={draft}
            status={draftProblem ? "error" : undefined}
            onChange={(event) => setDraft(event.target.value)}
            onPressEnter={() => void create()}
          />
          <Button type="primary" className="tag-manager-create-button" loading={busy && !editing} onClick={() => void create()}>
            {t("tag_create")}
          </Button>
          {draftProblem && <div className="tag-manager-error" role="alert">{t(draftProblem)}</div>}
        </div>
      )}
      {store.error && !store.loaded && (
        <div className="tag-manager-error" role="alert">
          {t("tag_catalog_load_failed")} <Button size="small" onClick={() => retryTags()}>{t("retry")}</Button>
        </div>
      )}
      {store.loaded && shown.length === 0 && <div className="tag-manager-empty">{t("tag_custom_empty")}</div>}
      <ul className="tag-manager-list">
        {shown.map((tag) => {
          const name = tagDisplayName(tag.id, store.byId, t);
          const isEditing = editing?.id === tag.id;
          return (
            <li key={tag.id} className="tag-manager-row" data-tag-id={tag.id} data-tag-name={tag.name}>
              {isEditing ? (
                <div className="tag-manager-rename">
                  <Input
                    autoFocus
                    className="tag-manager-rename-input"
                    aria-label={t("tag_rename_aria")}
                    value={editing.name}
                    status={editProblem ? "error" : undefined}
                    onChange={(event) => setEditing({ id: tag.id, name: event.target.value })}
                    onPressEnter={() => void rename()}
                    onKeyDown={(event) => event.key === "Escape" && setEditing(null)}
                  />
                  <Button size="small" type="primary" className="tag-manager-rename-save" disabled={!!editProblem} loading={busy} onClick={() => void rename()}>
                    {t("save")}
                  </Button>
                  <Button size="small" onClick={() => setEditing(null)}>{t("cancel")}</Button>
                  {editProblem && <div className="tag-manager-error" role="alert">{t(editProblem)}</div>}
                </div>
              ) : (
                <>
                  <span className="tag-manager-name">{name}</span>
                  {usageCell(tag)}
                  <Switch
                    size="small"
                    className="tag-manager-visibility"
                    aria-label={t("tag_visibility_aria")}
                    checked={isShown(tag.id)}
                    onChange={(on) => void setShown(tag.id, on)}
                  />
                  {store.byId.has(tag.id) && (
                  <>
                  <Button size="small" type="text" className="tag-manager-rename-button" aria-label={t("tag_rename_aria")} onClick={() => setEditing({ id: tag.id, name: tag.name })}>
                    {t("tag_rename")}
                  </Button>
                  <Popconfirm
                    title={t("tag_delete_confirm_title", name)}
                    description={t("tag_delete_confirm_description", totalOf(usage?.[tag.id]) ?? tag.usageCount)}
                    okText={t("tag_delete")}
                    cancelText={t("cancel")}
                    onConfirm={() => remove(tag)}
                  >
                    <Button size="small" type="text" danger className="tag-manager-delete-button" aria-label={t("tag_delete_aria")}>
                      {t("tag_delete")}
                    </Button>
                  </Popconfirm>
                  </>
                  )}
                </>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
