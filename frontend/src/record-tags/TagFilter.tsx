// The tag filter of the list toolbars: any of the chosen tags matches; with a scope only the tags
// that occur there are offered, and chosen tags that no longer occur leave the filter.
import { CloseCircleFilled, FilterOutlined } from "@ant-design/icons";
import { Button, Checkbox, Input, Popover, Spin } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Translator } from "../i18n/catalogue";
import { InlineNotice } from "../feedback/InlineNotice";
import { TagCatalogueNotice } from "./TagCatalogueNotice";
import { openManager, useTagStore, requestTags, subscribeUnchangedReads } from "./tagStore";
import { CLIPBOARD_TAG, GROUP_TAG, SYNC_TAG, TRANSFER_TAG, tagDisplayName, tagNameKey } from "./tagRules";
import { getAvailableFilterTags } from "./api";
import { type RecordKind } from "../records";

export interface TagFilterScope {
  kind: RecordKind | "all";
  scope: string;
}

export interface TagFilterProps {
  t: Translator;
  value: readonly string[];
  onChange: (tagIds: string[]) => void;
  scope?: TagFilterScope;
  /** Offer the "Group" tag (lists that show groups). */
  groups?: boolean;
  /** A tag the user came with from the manager; it stays even when unavailable. */
  keepTagId?: string | null;
}

const SYSTEM_OPTIONS = (groups: boolean) => [SYNC_TAG, TRANSFER_TAG, ...(groups ? [GROUP_TAG] : []), CLIPBOARD_TAG];
const AVAILABILITY_EVENTS = [
  "tessmark:record-pins-changed",
  "tessmark:history-availability-changed",
  "tessmark:image-group-records-changed",
  "tessmark:lan-sync-history-changed",
  "tessmark:ai-workspace-changed",
  "tessmark:content-changed",
  "tessmark:clipboard-collection-cleaned",
];
const AVAILABILITY_AGE_MS = 30_000;
const availabilityCache = new Map<string, { at: number; ids: string[] }>();

/** The tag ids that occur in a scope: united over its kinds; anything but a string list fails. */
export async function availableFilterTags(scope: TagFilterScope): Promise<string[]> {
  const kinds: RecordKind[] = scope.kind === "all" ? ["ocr", "paste", "path_ref"] : [scope.kind];
  const union = new Set<string>();
  for (const kind of kinds) {
    const answer = await getAvailableFilterTags({ kind, scope: scope.scope });
    if (!Array.isArray(answer) || !answer.every((id) => typeof id === "string")) throw new Error("Invalid tag availability");
    for (const id of answer) union.add(id);
  }
  return [...union];
}

/** Availability of a scope, cached per catalogue revision and re-read on the events that change it. */
function useAvailability(scope: TagFilterScope | undefined, catalogueRevision: number) {
  const [ids, setIds] = useState<string[] | null>(null);
  const idsRef = useRef(ids);
  idsRef.current = ids;
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);
  const key = scope ? `${catalogueRevision}:${scope.kind}:${scope.scope}` : null;
  const load = useCallback(
    (fresh: boolean) => {
      if (!scope || !key) return;
      const cached = availabilityCache.get(key);
      if (!fresh && cached && Date.now() - cached.at < AVAILABILITY_AGE_MS) {
        setIds(cached.ids);
        return;
      }
      const mine = ++generation.current;
      availableFilterTags(scope).then(
        (answer) => {
          availabilityCache.set(key, { at: Date.now(), ids: answer });
          if (mine === generation.current) {
            setIds(answer);
            setFailed(false);
          }
        },
        () => mine === generation.current && setFailed(true),
      );
    },
    [key],
  );
  useEffect(() => {
    if (!key) return;
    load(false);
    let queued = false;
    const refresh = () => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        load(true);
      });
    };
    window.addEventListener("focus", refresh);
    for (const name of AVAILABILITY_EVENTS) window.addEventListener(name, refresh);
    // The catalogue is read again after writes that may move a tag, and so is the scope's use
    // of tags: a changed catalogue moves the key, one found as shown asks here.
    const stopReads = subscribeUnchangedReads(refresh);
    // Records collected by a save that gave no tag and archived nothing leave the catalogue
    // unread; of the scope's tags they can only bring the first collected record's.
    const onCollected = (event: Event) => {
      if ((event as CustomEvent).detail?.tagsUnchanged !== true) return;
      if (!idsRef.current?.includes(CLIPBOARD_TAG)) refresh();
    };
    window.addEventListener("tessmark:history-data-changed", onCollected);
    return () => {
      stopReads();
      generation.current += 1;
      window.removeEventListener("tessmark:history-data-changed", onCollected);
      window.removeEventListener("focus", refresh);
      for (const name of AVAILABILITY_EVENTS) window.removeEventListener(name, refresh);
    };
  }, [key, load]);
  return { ids, failed, reload: () => load(true) };
}

export function TagFilter({ t, value, onChange, scope, groups = false, keepTagId }: TagFilterProps) {
  const store = useTagStore();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const availability = useAvailability(scope, store.revision);
  useEffect(() => {
    requestTags();
  }, []);

  const available = useMemo(() => (availability.ids ? new Set(availability.ids) : null), [availability.ids]);
  const options = useMemo(() => {
    const all = [...SYSTEM_OPTIONS(groups), ...store.tags.map((tag) => tag.id)];
    return available ? all.filter((id) => available.has(id)) : all;
  }, [groups, store.tags, available]);

  // Chosen tags that no longer occur in the scope leave the filter.
  const valueKey = value.join("\n");
  useEffect(() => {
    if (!available) return;
    const kept = value.filter((id) => available.has(id) || id === keepTagId);
    if (kept.length !== value.length) onChange(kept);
  }, [availability.ids, valueKey, keepTagId]);

  const label = (id: string) => {
    const name = tagDisplayName(id, store.byId, t);
    return id.startsWith("system:") ? `${name} · ${t("tag_system")}` : name;
  };
  const key = tagNameKey(search);
  const shown = key ? options.filter((id) => tagNameKey(label(id)).includes(key)) : options;
  const toggle = (id: string) => onChange(value.includes(id) ? value.filter((x) => x !== id) : [...value, id]);

  const panel = (
    <div className="tag-filter-panel">
      <Input size="small" allowClear value={search} placeholder={t("tag_search_placeholder")} aria-label={t("tag_search_aria")} onChange={(e) => setSearch(e.target.value)} />
      <div className="tag-picker-option-hint">{t("tag_filter_any_hint")}</div>
      <TagCatalogueNotice t={t} />
      {availability.failed && (
        <InlineNotice
          type="error"
          appearance="inline"
          title={t("tag_availability_failed")}
          action={
            <Button size="small" onClick={availability.reload}>
              {t("retry")}
            </Button>
          }
        />
      )}
      <div className="tag-picker-list" role="listbox" aria-multiselectable="true">
        {scope && !availability.ids && !availability.failed && <Spin size="small" />}
        {shown.map((id) => (
          <label key={id} className="tag-picker-option" data-tag-id={id}>
            <Checkbox checked={value.includes(id)} onChange={() => toggle(id)} />
            <span>{label(id)}</span>
          </label>
        ))}
        {options.length === 0 && (availability.ids || !scope) && <div className="tag-picker-option-hint">{t("tag_scope_empty")}</div>}
      </div>
      <div className="tag-editor-footer">
        <Button size="small" type="link" disabled={value.length === 0} onClick={() => onChange([])}>
          {t("tag_filter_clear")}
        </Button>
        <Button
          size="small"
          type="link"
          onClick={() => {
            setOpen(false);
            openManager("tags");
          }}
        >
          {t("tag_manage_short")}
        </Button>
      </div>
    </div>
  );

  const buttonText = value.length === 0 ? t("tag_filter_aria") : value.length === 1 ? tagDisplayName(value[0], store.byId, t) : t("tag_filter_active", value.length);
  return (
    <span className="tag-filter">
      <Popover
        trigger="click"
        open={open}
        placement="bottomLeft"
        onOpenChange={(next) => {
          setOpen(next);
          if (next) availability.reload();
        }}
        content={open ? panel : null}
      >
        <Button size="small" icon={<FilterOutlined />} type={value.length > 0 ? "primary" : "default"} aria-label={t("tag_filter_aria")} title={value.length > 1 ? t("tag_filter_active", value.length) : undefined}>
          {buttonText}
        </Button>
      </Popover>
      {value.length > 0 && <Button size="small" type="text" icon={<CloseCircleFilled />} aria-label={t("tag_filter_clear")} onClick={() => onChange([])} />}
    </span>
  );
}
