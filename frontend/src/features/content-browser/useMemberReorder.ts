// Moving a member within an expanded group, by dragging or with Alt+Left/Right: the order is
// saved to the group and the moved member keeps the focus once the members are read again.
import { useEffect, useRef, useState, type RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { reorderedMembers } from "../../grouping";
import { mutateContentGroup, notify, referenceKey, type ContentGroupInfo, type ContentPageItem, type ContentReference } from "../../records";

export function useMemberReorder(options: {
  t: Translator;
  groups: Map<string, ContentGroupInfo> | null;
  members: unknown;
  runAction: (work: () => Promise<unknown>) => Promise<void>;
  scrollRef: RefObject<HTMLDivElement | null>;
}) {
  const { t, groups, members, runAction, scrollRef } = options;
  const [draggedMember, setDraggedMember] = useState<string | null>(null);
  const memberFocus = useRef<string | null>(null);
  const moveMember = (row: ContentPageItem, moving: ContentReference, target: ContentReference | undefined) => {
    const group = row.groupId ? groups?.get(row.groupId) : undefined;
    const next = group && target ? reorderedMembers(group.members, moving, target) : null;
    if (!group || !next) return;
    memberFocus.current = `${row.key}/${referenceKey(moving)}`;
    void runAction(async () => {
      await mutateContentGroup({ action: "reorder", groupId: group.id, revision: group.revision, members: next }, group, t);
      notify("success", t("image_group_order_saved"));
    });
  };
  useEffect(() => {
    const key = memberFocus.current;
    const card = key ? scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`) : null;
    if (!card) return;
    memberFocus.current = null;
    card.focus({ preventScroll: true });
  }, [members, scrollRef]);
  return { draggedMember, setDraggedMember, moveMember };
}
