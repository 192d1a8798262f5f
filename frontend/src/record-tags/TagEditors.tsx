// Tag editors: one record's tags in a popover, and adding or removing tags on a selection.
import { TagsOutlined } from "@ant-design/icons";
import { Button, Popover, Segmented, Tooltip } from "antd";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { InlineNotice } from "../feedback/InlineNotice";
import { subscribeTagManager, tagManagerRequest } from "./tagManagerRequest";
import { forgetReveal, mutateRecordsTags, openManager, setRecordTags } from "./tagStore";
import { MAX_BATCH_RECORDS, isUserSelectable, sameTagSet } from "./tagRules";
import { TagPicker } from "./TagPicker";
import { getRecordsTagIds } from "./api";
import { isCancellation, type RecordKind } from "../records";

export interface RecordTagEditorProps {
  t: Translator;
  kind: RecordKind;
  recordId: string;
  tagIds: readonly string[];
  /** The stored tag ids after a save. */
  onSaved: (tagIds: string[]) => void;
  disabled?: boolean;
  children?: ReactNode;
  /** Opened and closed by the caller (a toolbar button or a menu item) instead of its own trigger. */
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}

/** The record's user-selectable tags in a popover; Save only when the choice differs. */
export function RecordTagEditor({ t, kind, recordId, tagIds, onSaved, disabled, children, open: openProp, onOpenChange }: RecordTagEditorProps) {
  const [ownOpen, setOwnOpen] = useState(false);
  const open = openProp ?? ownOpen;
  const setOpen = (next: boolean) => {
    if (openProp === undefined) setOwnOpen(next);
    onOpenChange?.(next);
  };
  const initial = tagIds.filter(isUserSelectable);
  const [chosen, setChosen] = useState<string[]>(initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const resumeAfterManager = useRef<string[] | null>(null);
  // Set when the popover reopens after the manager, so the unsaved choice is not reset.
  const keepChoice = useRef(false);

  // "Manage tags" closes the popover; the unsaved choice comes back when the manager closes.
  useEffect(
    () =>
      subscribeTagManager(() => {
        if (!tagManagerRequest().open && resumeAfterManager.current) {
          setChosen(resumeAfterManager.current);
          resumeAfterManager.current = null;
          keepChoice.current = true;
          setOpen(true);
        }
      }),
    [],
  );

  // Each opening starts from the record's tags, however it was opened.
  const tagKey = tagIds.join("\n");
  useEffect(() => {
    if (!open) return;
    if (keepChoice.current) {
      keepChoice.current = false;
      return;
    }
    setChosen(tagKey ? tagKey.split("\n").filter(isUserSelectable) : []);
    setError(null);
  }, [open, tagKey]);
  const change = (next: boolean) => {
    if (saving) return;
    setOpen(next);
  };
  const toggle = (id: string) => setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  const choose = (id: string) => setChosen((list) => (list.includes(id) ? list : [...list, id]));
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      // System tags the user cannot choose stay as they are.
      const kept = tagIds.filter((id) => !isUserSelectable(id));
      const stored = await setRecordTags(kind, recordId, [...kept, ...chosen], t);
      forgetReveal(kind, recordId);
      onSaved(stored);
      setOpen(false);
    } catch (err) {
      if (!isCancellation(err)) setError(t("tag_assignment_save_failed", errorText(err)));
    } finally {
      setSaving(false);
    }
  };

  const content = (
    <div className="tag-editor">
      <TagPicker t={t} selection={(id) => (chosen.includes(id) ? "all" : "none")} onToggle={toggle} onChoose={choose} disabled={saving} />
      {error && <InlineNotice type="error" appearance="inline" description={error} />}
      <div className="tag-editor-footer">
        <Button
          size="small"
          type="link"
          onClick={() => {
            resumeAfterManager.current = chosen;
            setOpen(false);
            openManager("tags");
          }}
        >
          {t("tag_manage")}
        </Button>
        <Button size="small" type="primary" loading={saving} disabled={sameTagSet(chosen, initial)} onClick={() => void save()}>
          {t("save")}
        </Button>
      </div>
    </div>
  );
  return (
    // A popover without content never opens, so the content is always given; it mounts when shown.
    <Popover trigger="click" open={open} onOpenChange={change} content={content} destroyOnHidden>
      {children ?? (
        <Button
          size="small"
          type="text"
          className="record-tag-button"
          icon={<TagsOutlined />}
          aria-label={t("tag_edit_record")}
          disabled={disabled}
          onClick={(e) => e.stopPropagation()}
        />
      )}
    </Popover>
  );
}

export interface BatchReference {
  kind: RecordKind;
  id: string;
}

export interface BatchTagEditorProps {
  t: Translator;
  references: readonly BatchReference[];
  /** Each kind's answer, as it is saved. */
  onApplied: (kind: RecordKind, records: Array<{ id: string; tagIds: string[] }>) => void;
  children?: ReactNode;
  /** Each new value opens the editor, for callers that offer it from a menu. */
  openRequest?: number;
}

const KIND_ORDER: RecordKind[] = ["ocr", "paste", "path_ref"];

function distinct(references: readonly BatchReference[]): BatchReference[] {
  const seen = new Set<string>();
  return references.filter((r) => {
    const key = `${r.kind}\u0000${r.id}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** Adds or removes tags on 1 to 200 records, kind by kind; a retry skips the kinds already saved. */
export function BatchTagEditor({ t, references, onApplied, children, openRequest }: BatchTagEditorProps) {
  const refs = distinct(references);
  const tooMany = refs.length > MAX_BATCH_RECORDS;
  const [open, setOpen] = useState(false);
  const [present, setPresent] = useState<Map<string, number> | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [action, setAction] = useState<"add" | "remove">("add");
  const [chosen, setChosen] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const done = useRef(new Set<string>());
  const generation = useRef(0);

  const readPresent = async () => {
    const mine = ++generation.current;
    setReadFailed(false);
    setPresent(null);
    try {
      const counts = new Map<string, number>();
      for (const kind of KIND_ORDER) {
        const ids = refs.filter((r) => r.kind === kind).map((r) => r.id);
        if (ids.length === 0) continue;
        const answer = await getRecordsTagIds({ kind, recordIds: ids });
        for (const id of ids) {
          const list = answer?.[id];
          if (!Array.isArray(list)) throw new Error("get_records_tag_ids returned an invalid answer");
          for (const tag of list) if (typeof tag === "string" && isUserSelectable(tag)) counts.set(tag, (counts.get(tag) ?? 0) + 1);
        }
      }
      if (mine === generation.current) setPresent(counts);
    } catch {
      if (mine === generation.current) setReadFailed(true);
    }
  };

  const change = (next: boolean) => {
    if (saving || (next && tooMany)) return;
    if (next) {
      setAction("add");
      setChosen([]);
      setError(null);
      done.current.clear();
      void readPresent();
    }
    setOpen(next);
  };

  const changeRef = useRef(change);
  changeRef.current = change;
  useEffect(() => {
    if (openRequest) changeRef.current(true);
  }, [openRequest]);

  const canRemove = !!present && present.size > 0;
  const toggle = (id: string) => {
    done.current.clear();
    setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  };
  const save = async () => {
    setSaving(true);
    setError(null);
    const signature = (kind: RecordKind) => JSON.stringify([kind, action, [...chosen].sort(), refs.filter((r) => r.kind === kind).map((r) => r.id)]);
    try {
      for (const kind of KIND_ORDER) {
        const ids = refs.filter((r) => r.kind === kind).map((r) => r.id);
        if (ids.length === 0 || done.current.has(signature(kind))) continue;
        const answer = await mutateRecordsTags(kind, ids, chosen, action, t);
        done.current.add(signature(kind));
        for (const id of ids) forgetReveal(kind, id);
        onApplied(kind, answer);
      }
      setOpen(false);
    } catch (err) {
      if (!isCancellation(err)) setError(t("tag_batch_save_failed", errorText(err)));
    } finally {
      setSaving(false);
    }
  };

  const selection = (id: string) => {
    if (chosen.includes(id)) return "all" as const;
    return "none" as const;
  };
  const content = (
    <div className="tag-editor">
      {readFailed && (
        <InlineNotice
          type="error"
          appearance="inline"
          title={t("tag_batch_read_failed")}
          action={
            <Button size="small" onClick={() => void readPresent()}>
              {t("retry")}
            </Button>
          }
        />
      )}
      {canRemove && (
        <Segmented
          size="small"
          value={action}
          onChange={(value) => {
            setAction(value as "add" | "remove");
            setChosen([]);
            done.current.clear();
          }}
          options={[
            { value: "add", label: t("tag_batch_add") },
            { value: "remove", label: t("tag_batch_remove") },
          ]}
        />
      )}
      <TagPicker
        t={t}
        compact
        selection={selection}
        onToggle={toggle}
        onChoose={(id) => setChosen((list) => (list.includes(id) ? list : [...list, id]))}
        allowed={action === "remove" && present ? [...present.keys()] : undefined}
        noCreate={action === "remove"}
        disabled={saving}
      />
      {error && <InlineNotice type="error" appearance="inline" description={error} />}
      <div className="tag-editor-footer">
        <span />
        <Button size="small" type="primary" loading={saving} disabled={chosen.length === 0} onClick={() => void save()}>
          {t("save")}
        </Button>
      </div>
    </div>
  );
  const trigger = children ?? (
    <Button size="small" icon={<TagsOutlined />} disabled={tooMany || refs.length === 0}>
      {t("tag_batch_title")}
    </Button>
  );
  return (
    // A popover without content never opens, so the content is always given; it mounts when shown.
    <Popover trigger="click" open={open} onOpenChange={change} content={content} destroyOnHidden>
      {tooMany ? <Tooltip title={t("tag_batch_record_limit", MAX_BATCH_RECORDS)}>{trigger}</Tooltip> : trigger}
    </Popover>
  );
}

/** The batch action's refusal text, or null when it is usable. */
export function batchTagRefusal(count: number, t: Translator): string | null {
  return count > MAX_BATCH_RECORDS ? t("tag_batch_record_limit", MAX_BATCH_RECORDS) : null;
}
