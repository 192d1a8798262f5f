// The commands on a content group row: rename, tags of all members, favorite, and dissolve. The
// row's menu takes the items; the dialogs render beside the row.
import { Input, Modal } from "antd";
import { useMemo, useState, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";
import { toast } from "../feedback/toast";
import { TagPicker, isUserSelectable, type Selection, getRecordsTagIds } from "../record-tags";
import type { MenuItem } from "../record-lists";
import { mutateContentGroup, type ContentGroup } from "./contentGroups";
import { groupErrorText, groupNameValid } from "./groupRules";
import { setScopeFavorite, isCancellation } from "../records";

/** Per tag: on all members, some, or none. */
export function memberTagSelection(memberTags: ReadonlyArray<readonly string[]>): (id: string) => Selection {
  const counts = new Map<string, number>();
  for (const tags of memberTags) for (const id of new Set(tags)) counts.set(id, (counts.get(id) ?? 0) + 1);
  return (id) => {
    const n = counts.get(id) ?? 0;
    return n === 0 ? "none" : n === memberTags.length ? "all" : "some";
  };
}

/** What a group tag change sends: tags now on all members that were not, and tags taken off all. */
export function groupTagChange(before: (id: string) => Selection, after: ReadonlyMap<string, boolean>): { addTagIds: string[]; removeTagIds: string[] } {
  const addTagIds: string[] = [];
  const removeTagIds: string[] = [];
  for (const [id, on] of after) {
    if (on && before(id) !== "all") addTagIds.push(id);
    if (!on && before(id) !== "none") removeTagIds.push(id);
  }
  return { addTagIds, removeTagIds };
}

/** Runs a group change with the busy flag held: its success text, or the group error text unless cancelled. */
export async function runGroupChange(work: () => Promise<unknown>, success: string | null, t: Translator, setBusy: (busy: boolean) => void): Promise<boolean> {
  setBusy(true);
  try {
    await work();
    if (success) toast({ kind: "success", text: success });
    return true;
  } catch (error) {
    if (!isCancellation(error)) toast({ kind: "error", text: groupErrorText(error, t) });
    return false;
  } finally {
    setBusy(false);
  }
}

export interface GroupCommands {
  items: MenuItem[];
  dialogs: ReactNode;
}

export function useGroupCommands(group: ContentGroup | null, t: Translator, options: { favorited?: boolean; onDissolved?: () => void } = {}): GroupCommands {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState("");
  const [dissolving, setDissolving] = useState(false);
  const [tagging, setTagging] = useState<{ before: (id: string) => Selection; after: Map<string, boolean> } | null>(null);
  const [busy, setBusy] = useState(false);

  const run = (work: () => Promise<unknown>, success: string | null) => runGroupChange(work, success, t, setBusy);

  const openTags = async () => {
    if (!group) return;
    const lists: string[][] = [];
    try {
      for (const kind of ["ocr", "paste", "path_ref"] as const) {
        const ids = group.members.filter((m) => m.kind === kind).map((m) => m.id);
        if (ids.length === 0) continue;
        const answer = await getRecordsTagIds({ kind, recordIds: ids });
        for (const id of ids) lists.push((answer?.[id] ?? []).filter(isUserSelectable));
      }
      setTagging({ before: memberTagSelection(lists), after: new Map() });
    } catch {
      toast({ kind: "error", text: t("tag_batch_read_failed") });
    }
  };

  const items = useMemo<MenuItem[]>(() => {
    if (!group) return [];
    return [
      { key: "group-rename", label: t("image_group_rename"), disabled: busy, onClick: () => (setName(group.name), setRenaming(true)) },
      { key: "group-tags", label: t("image_group_tags"), disabled: busy, onClick: () => void openTags() },
      {
        key: "group-favorite",
        label: t(options.favorited ? "image_group_unfavorite" : "image_group_favorite"),
        disabled: busy,
        // The favorite change shows its own message (an undo toast when removing).
        onClick: () => void run(() => setScopeFavorite(group.members, !options.favorited, t, { group: { id: group.id, revision: group.revision } }), null),
      },
      { type: "divider", key: "group-divider" },
      { key: "group-dissolve", label: t("image_group_dissolve"), danger: true, disabled: busy, onClick: () => setDissolving(true) },
    ];
  }, [group, t, busy, options.favorited]);

  const dialogs = group ? (
    <>
      <Modal
        open={renaming}
        title={t("image_group_rename")}
        okButtonProps={{ disabled: !groupNameValid(name), loading: busy }}
        onCancel={() => setRenaming(false)}
        onOk={async () => {
          const next = name.trim();
          // An unchanged name closes without a write.
          if (next === group.name) return setRenaming(false);
          if (await run(() => mutateContentGroup({ action: "rename", groupId: group.id, revision: group.revision, name: next }, t, group), t("image_group_renamed"))) setRenaming(false);
        }}
      >
        <Input
          autoFocus
          value={name}
          status={groupNameValid(name) ? undefined : "error"}
          aria-label={t("image_group_name")}
          onChange={(e) => setName(e.target.value)}
          onFocus={(e) => e.target.select()}
        />
        {!groupNameValid(name) && <div className="tag-picker-error">{t("image_group_invalid_name")}</div>}
      </Modal>
      <Modal
        open={dissolving}
        title={t("image_group_dissolve_confirm")}
        okButtonProps={{ danger: true, loading: busy }}
        onCancel={() => setDissolving(false)}
        onOk={async () => {
          if (await run(() => mutateContentGroup({ action: "dissolve", groupId: group.id, revision: group.revision }, t, group), t("image_group_dissolved"))) {
            setDissolving(false);
            options.onDissolved?.();
          }
        }}
      />
      <Modal
        open={!!tagging}
        title={t("image_group_tags")}
        okButtonProps={{ loading: busy, disabled: !tagging || tagging.after.size === 0 }}
        onCancel={() => setTagging(null)}
        onOk={async () => {
          if (!tagging) return;
          const change = groupTagChange(tagging.before, tagging.after);
          const sent = await run(
            () => mutateContentGroup({ action: "tags", groupId: group.id, revision: group.revision, expectedRecordIds: group.members, ...change }, t, group),
            t("image_group_tags_saved"),
          );
          if (sent) setTagging(null);
        }}
      >
        <p>{t("image_group_tag_scope", group.members.length)}</p>
        {tagging && (
          <TagPicker
            t={t}
            selection={(id) => {
              const chosen = tagging.after.get(id);
              return chosen === undefined ? tagging.before(id) : chosen ? "all" : "none";
            }}
            onToggle={(id) => {
              const current = tagging.after.get(id) ?? tagging.before(id) === "all";
              setTagging({ ...tagging, after: new Map(tagging.after).set(id, !current) });
            }}
            onChoose={(id) => setTagging({ ...tagging, after: new Map(tagging.after).set(id, true) })}
            disabled={busy}
          />
        )}
      </Modal>
    </>
  ) : null;

  return { items, dialogs };
}
