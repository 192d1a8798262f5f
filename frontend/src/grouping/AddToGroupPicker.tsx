// "Add to an existing group": a searchable, paged list of groups; a group without room for the
// selection is refused; Escape closes unless a save runs.
import { Button, Input, List, Modal } from "antd";
import { useState } from "react";
import type { Translator } from "../i18n/catalogue";
import { toast } from "../feedback/toast";
import { mutateContentGroup, useContentGroups, groupOfReference, type ContentGroup } from "./contentGroups";
import { MAX_GROUP_MEMBERS, addRefusal, ADD_REFUSAL_TEXT, groupErrorText, groupSearchKey } from "./groupRules";
import { type ContentReference, isCancellation } from "../records";

export const GROUP_PICKER_PAGE = 7;

/** The groups whose names contain the search, both normalised. */
export function matchingGroups<T extends { name: string }>(groups: readonly T[], search: string): T[] {
  const key = groupSearchKey(search);
  return key ? groups.filter((g) => groupSearchKey(g.name).includes(key)) : [...groups];
}

export interface AddToGroupPickerProps {
  t: Translator;
  open: boolean;
  selection: readonly ContentReference[];
  onClose: () => void;
  onAdded?: (groupId: string) => void;
}

export function AddToGroupPicker({ t, open, selection, onClose, onAdded }: AddToGroupPickerProps) {
  const groups = useContentGroups();
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(0);
  const [saving, setSaving] = useState(false);
  const found = matchingGroups(groups.groups, search);
  const pages = Math.max(1, Math.ceil(found.length / GROUP_PICKER_PAGE));
  const shown = found.slice(page * GROUP_PICKER_PAGE, (page + 1) * GROUP_PICKER_PAGE);

  const add = async (group: ContentGroup) => {
    const candidates = selection.map((reference) => ({ reference, grouped: !!groupOfReference(groups.groups, reference) }));
    const refusal = addRefusal(candidates, { memberCount: group.members.length }, saving);
    if (refusal) {
      toast({ kind: "error", text: t(ADD_REFUSAL_TEXT[refusal]) });
      return;
    }
    setSaving(true);
    try {
      await mutateContentGroup({ action: "add", groupId: group.id, revision: group.revision, members: [...selection] }, t);
      toast({ kind: "success", text: t("image_group_drop_saved", selection.length) });
      onAdded?.(group.id);
      onClose();
    } catch (error) {
      if (!isCancellation(error)) toast({ kind: "error", text: groupErrorText(error, t) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal open={open} title={t("image_group_choose_target")} footer={null} keyboard={!saving} maskClosable={!saving} closable={!saving} onCancel={onClose} destroyOnHidden>
      <Input
        autoFocus
        allowClear
        value={search}
        placeholder={t("content_group_search")}
        aria-label={t("content_group_search")}
        onChange={(e) => {
          setSearch(e.target.value);
          setPage(0);
        }}
      />
      <List
        size="small"
        loading={groups.loading && !groups.loaded}
        locale={{ emptyText: t("content_group_no_matches") }}
        dataSource={shown}
        renderItem={(group) => {
          const full = group.members.length + selection.length > MAX_GROUP_MEMBERS;
          return (
            <List.Item
              actions={[
                <Button key="add" size="small" type="link" disabled={full || saving} title={full ? t("image_group_drop_limit") : undefined} onClick={() => void add(group)}>
                  {t("image_group_choose_target")}
                </Button>,
              ]}
            >
              <span className="group-picker-name">{group.name}</span> <span className="group-draft-count">{t("image_group_count", group.members.length)}</span>
            </List.Item>
          );
        }}
      />
      {pages > 1 && (
        <div className="group-draft-bar">
          <Button size="small" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {t("content_group_previous_page")}
          </Button>
          <span className="group-draft-count">
            {page + 1} / {pages}
          </span>
          <Button size="small" disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>
            {t("content_group_next_page")}
          </Button>
        </div>
      )}
    </Modal>
  );
}
