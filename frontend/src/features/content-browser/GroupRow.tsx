// A content group's row in the combined list: its name, member count and creation time, its
// menu, and when expanded its members in group order, which move by dragging or Alt+Left/Right.
import { FolderOutlined } from "@ant-design/icons";
import { Alert, Button, Spin, Tooltip } from "antd";
import type { KeyboardEvent as ReactKeyboardEvent, MouseEvent, ReactElement, ReactNode } from "react";
import type { Translator } from "../../i18n/catalogue";
import { RecordContextMenu, RecordMoreButton } from "../../record-lists";
import type { MenuItem } from "../../record-lists";
import { useGroupCommands } from "../../grouping";
import { formatRecordTime } from "../../record-lists/listRules";
import type { MembersState } from "./useBrowserListState";
import { type ContentGroupInfo, type ContentPageItem, referenceKey, type ContentItem, type ContentReference } from "../../records";

/** The data type of a group member dragged to a new place in its group. */
const MEMBER_DRAG_TYPE = "application/x-tessmark-group-member";

export interface GroupRowProps {
  t: Translator;
  row: ContentPageItem;
  group: ContentGroupInfo | undefined;
  number: number | null;
  /** The members the list's filters match, in group order. */
  matching: ContentReference[];
  menuItems: MenuItem[];
  busy: boolean;
  open: boolean;
  loaded: MembersState | undefined;
  reorderable: boolean;
  selected: boolean;
  selectMode: boolean;
  focused: boolean;
  draggedMember: string | null;
  onActivate: (event: MouseEvent) => void;
  onFocus: () => void;
  onRetryMembers: () => void;
  onDragMember: (key: string | null) => void;
  onMoveMember: (moving: ContentReference, target: ContentReference | undefined) => void;
  renderMember: (item: ContentItem, number: number) => ReactNode;
}

export function GroupRow(props: GroupRowProps) {
  const { t, row, group, matching, loaded, reorderable, draggedMember } = props;
  const size = group?.members.length ?? matching.length;
  return (
    <div className="content-group-block">
      <GroupRowMenu t={t} group={group ?? null} items={props.menuItems} disabled={props.busy}>
        {(more) => (
          <div
            className={`content-card content-group-row${props.selected ? " is-selected" : ""}`}
            data-row-key={row.key}
            data-group-id={row.groupId ?? ""}
            role="option"
            aria-expanded={props.open}
            aria-selected={props.selectMode ? props.selected : undefined}
            tabIndex={props.focused ? 0 : -1}
            onClick={props.onActivate}
            onFocus={props.onFocus}
          >
            <div className="content-card-thumb">
              <FolderOutlined />
            </div>
            <div className="content-card-body">
              <div className="content-card-label">{group?.name || t("content_group")}</div>
              <div className="content-card-meta">
                {matching.length < size ? (
                  <Tooltip title={t("content_group_scope_tooltip", matching.length, size)}>
                    <span className="content-group-count">{t("content_group_match_count", matching.length, size)}</span>
                  </Tooltip>
                ) : (
                  <span className="content-group-count">{t("content_group_members", size)}</span>
                )}
                <span className="content-group-created">
                  {formatRecordTime(group?.createdAtMs) ? t("content_group_created_at", formatRecordTime(group?.createdAtMs)) : t("content_group_created_unknown")}
                </span>
                {props.number !== null && <span className="content-card-number">#{props.number}</span>}
              </div>
            </div>
            <div className="content-card-actions" onClick={(event) => event.stopPropagation()}>
              {more}
            </div>
          </div>
        )}
      </GroupRowMenu>
      {props.open && (
        <div className="content-group-members">
          {loaded?.state === "slow" && <Spin size="small" description={t("loading")} />}
          {loaded?.state === "failed" && <GroupLoadFailed t={t} onRetry={props.onRetryMembers} />}
          {loaded?.state === "ready" && reorderable && <div className="content-group-members-hint">{t("shortcut_image_group_order", "Alt")}</div>}
          {loaded?.state === "ready" &&
            matching.map((ref, i) => {
              const item = loaded.items.find((candidate) => referenceKey(candidate.reference) === referenceKey(ref));
              const key = referenceKey(ref);
              return item ? (
                <div
                  key={key}
                  className={`content-group-member${draggedMember === key ? " is-dragged" : ""}`}
                  data-member-index={i + 1}
                  draggable={reorderable}
                  onDragStart={(event) => {
                    props.onDragMember(key);
                    event.dataTransfer.effectAllowed = "move";
                    event.dataTransfer.setData(MEMBER_DRAG_TYPE, key);
                  }}
                  onDragEnd={() => props.onDragMember(null)}
                  onDragOver={(event) => {
                    if (draggedMember && draggedMember !== key && matching.some((m) => referenceKey(m) === draggedMember)) event.preventDefault();
                  }}
                  onDrop={(event) => {
                    event.preventDefault();
                    const moving = matching.find((m) => referenceKey(m) === draggedMember);
                    props.onDragMember(null);
                    if (moving) props.onMoveMember(moving, ref);
                  }}
                  onKeyDown={(event) => {
                    if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
                    // Also keeps the web view from going back a page.
                    event.preventDefault();
                    event.stopPropagation();
                    if (reorderable) props.onMoveMember(ref, matching[i + (event.key === "ArrowLeft" ? -1 : 1)]);
                  }}
                >
                  {props.renderMember(item, i + 1)}
                </div>
              ) : null;
            })}
        </div>
      )}
    </div>
  );
}

/** The notice of groups (or a group's members) that could not be read, with a retry. */
export function GroupLoadFailed(props: { t: Translator; onRetry: () => void }) {
  return (
    <Alert
      type="warning"
      showIcon
      title={props.t("content_group_load_failed")}
      action={
        <Button size="small" onClick={props.onRetry}>
          {props.t("retry")}
        </Button>
      }
    />
  );
}

/** A group row's menu (right click and "more"): the list's items, then rename, tags, favorite and dissolve. */
function GroupRowMenu(props: {
  t: Translator;
  group: ContentGroupInfo | null;
  items: MenuItem[];
  disabled: boolean;
  children: (more: ReactNode) => ReactElement<{ onKeyDown?: (e: ReactKeyboardEvent) => void; onContextMenu?: (e: MouseEvent) => void }>;
}) {
  const { t, group } = props;
  const favorited = !!group && group.members.length > 0 && group.favoriteCount >= group.members.length;
  const commands = useGroupCommands(group, t, { favorited });
  const items: MenuItem[] = [...props.items, { type: "divider", key: "group-commands-divider" }, ...commands.items];
  const more = <RecordMoreButton t={t} items={items} inlineKeys={[]} disabled={props.disabled} notes={false} sourceApplication={false} />;
  return (
    <>
      <RecordContextMenu t={t} items={items} disabled={props.disabled} notes={false} sourceApplication={false}>
        {props.children(more)}
      </RecordContextMenu>
      {commands.dialogs}
    </>
  );
}
