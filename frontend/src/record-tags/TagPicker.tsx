// The search-or-create tag list used by the tag editors.
import { Button, Checkbox, Input, type InputRef } from "antd";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { TagCatalogueNotice } from "./TagCatalogueNotice";
import { createTag, tagByName, useTagStore, requestTags } from "./tagStore";
import { PRIVATE_TAG, isUserSelectable, normalizeTagName, pickerOrder, tagDisplayName, tagNameKey, tagNameProblem, type Selection, type Tag } from "./tagRules";
import { useSettings } from "../app-settings";

export interface TagPickerProps {
  t: Translator;
  /** Per tag: chosen on all, some or none of the records. */
  selection: (id: string) => Selection;
  onToggle: (id: string) => void;
  /** Called with a tag chosen from the search (existing or new). */
  onChoose: (id: string) => void;
  allowed?: readonly string[];
  compact?: boolean;
  disabled?: boolean;
  /** Tags offered without creating (remove mode). */
  noCreate?: boolean;
}

const PRIVATE_AS_TAG = (t: Translator): Tag => ({ id: PRIVATE_TAG, name: t("tag_private_name"), rowVersion: 0, usageCount: 0 });

export function TagPicker({ t, selection, onToggle, onChoose, allowed, compact, disabled, noCreate }: TagPickerProps) {
  const store = useTagStore();
  const { settings } = useSettings();
  const [search, setSearch] = useState("");
  const [createError, setCreateError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const input = useRef<InputRef | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    requestTags();
  }, []);

  const options = useMemo(() => {
    // The catalogue holds the private tag too; it is offered once, under its translated name.
    const tags = [PRIVATE_AS_TAG(t), ...store.tags.filter((tag) => isUserSelectable(tag.id) && tag.id !== PRIVATE_TAG)];
    return allowed ? tags.filter((tag) => allowed.includes(tag.id)) : tags;
  }, [store.tags, allowed, t]);
  // The order is fixed once per opening (this picker's life), so ticking does not move rows.
  const frozenOrder = useRef<string[] | null>(null);
  if (frozenOrder.current === null && (store.loaded || store.error)) frozenOrder.current = pickerOrder(options, selection);
  const rank = new Map((frozenOrder.current ?? []).map((id, i) => [id, i]));
  const ordered = [...options].sort((a, b) => (rank.get(a.id) ?? Number.MAX_SAFE_INTEGER) - (rank.get(b.id) ?? Number.MAX_SAFE_INTEGER));
  const key = tagNameKey(search);
  const shown = key ? ordered.filter((tag) => tagNameKey(tagDisplayName(tag.id, store.byId, t)).includes(key)) : ordered;
  const hidden = new Set(settings.hidden_tag_ids ?? []);
  const typedProblem = search.trim() && tagNameProblem(search) === "tag_name_too_long" ? t("tag_name_too_long") : null;

  const submit = async () => {
    if (disabled || creating) return;
    const normalized = normalizeTagName(search);
    // An existing tag with this name is chosen (the private tag by its display name first).
    if (normalized && tagNameKey(t("tag_private_name")) === tagNameKey(normalized) && options.some((o) => o.id === PRIVATE_TAG)) {
      onChoose(PRIVATE_TAG);
      setSearch("");
      return;
    }
    const existing = tagByName(normalized);
    if (existing && isUserSelectable(existing.id)) {
      onChoose(existing.id);
      setSearch("");
      return;
    }
    if (noCreate) return;
    const problem = tagNameProblem(normalized);
    if (problem) {
      setCreateError(t(problem));
      return;
    }
    setCreating(true);
    setCreateError(null);
    try {
      const tag = await createTag(normalized);
      onChoose(tag.id);
      setSearch("");
    } catch (error) {
      setCreateError(t("tag_create_failed", errorText(error)));
    } finally {
      setCreating(false);
    }
  };

  const onSearchKey = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submit();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      (list.current?.querySelector(".tag-picker-option") as HTMLElement | null)?.focus();
    } else if (event.key === "Escape" && search) {
      event.preventDefault();
      event.stopPropagation();
      setSearch("");
    }
  };
  const onListKey = (event: KeyboardEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLElement>(".tag-picker-option") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => items[Math.max(0, Math.min(items.length - 1, i))]?.focus();
    if (event.key === "ArrowDown") go(at + 1);
    else if (event.key === "ArrowUp") at <= 0 ? input.current?.focus() : go(at - 1);
    else if (event.key === "Home") go(0);
    else if (event.key === "End") go(items.length - 1);
    else return;
    event.preventDefault();
  };

  const exact = key && (tagByName(search) || tagNameKey(t("tag_private_name")) === key);
  return (
    <div className="tag-picker">
      <Input
        ref={input}
        size="small"
        value={search}
        disabled={disabled}
        status={typedProblem || createError ? "error" : undefined}
        aria-invalid={!!(typedProblem || createError)}
        placeholder={t("tag_search_or_create_placeholder")}
        aria-label={t("tag_search_aria")}
        onChange={(e) => {
          setSearch(e.target.value);
          setCreateError(null);
        }}
        onKeyDown={onSearchKey}
      />
      {(typedProblem || createError) && <div className="tag-picker-error">{typedProblem ?? createError}</div>}
      <TagCatalogueNotice t={t} />
      <div className="tag-picker-list" ref={list} onKeyDown={onListKey} role="listbox" aria-multiselectable="true">
        {shown.map((tag) => {
          const state = selection(tag.id);
          return (
            <div
              key={tag.id}
              className="tag-picker-option"
              role="option"
              tabIndex={-1}
              aria-selected={state === "all"}
              data-tag-id={tag.id}
              onClick={() => !disabled && onToggle(tag.id)}
              onKeyDown={(e) => {
                if (e.key === " " || e.key === "Enter") {
                  e.preventDefault();
                  if (!disabled) onToggle(tag.id);
                }
              }}
            >
              <Checkbox checked={state === "all"} indeterminate={state === "some"} disabled={disabled} tabIndex={-1} />
              <span>{tagDisplayName(tag.id, store.byId, t)}</span>
              {tag.id === PRIVATE_TAG && <span className="tag-picker-option-hint">{t("tag_private_hint")}</span>}
              {hidden.has(tag.id) && (
                <span className="tag-picker-option-hint" title={t("tag_picker_hidden_hint")}>
                  {t("tag_hidden")}
                </span>
              )}
            </div>
          );
        })}
        {shown.length === 0 && store.loaded && <div className="tag-picker-option-hint">{key ? t("tag_no_match") : t("tag_picker_empty")}</div>}
      </div>
      {!noCreate && key && !exact && (
        <Button size="small" type="dashed" loading={creating} disabled={disabled || !!typedProblem} onClick={() => void submit()}>
          {compact ? t("tag_create_short", normalizeTagName(search)) : t("tag_create_named", normalizeTagName(search))}
        </Button>
      )}
    </div>
  );
}
