// An opened group over the left pane: a rail of its members with one shown at a time. The rail's
// keys and buttons move between members, Alt+arrows move the shown member within the group, its
// menu (ContextMenu key, Shift+F10) takes it out of the group, and the name is edited in place.
import { LeftOutlined, RightOutlined } from "@ant-design/icons";
import { Alert, Button, Input, Spin } from "antd";
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { mutateContentGroup, runGroupChange, groupNameValid, reorderedMembers, scrollRail } from "../../grouping";
import { usePreview, RecordContextMenu } from "../../record-lists";
import type { MenuItem } from "../../record-lists";
import "../record-preview/record-preview.css";
import "./content-browser.css";
import { RecordKindPane } from "./ContentPreviewOverlay";
import { useContentRevision } from "../../record-lists/contentRevision";
import { closeGroupPreview, useOpenedGroup } from "./groupPreview";
import { isConcealed, RecordThumbnail } from "./RecordCard";
import { getContentGroupRecords, getContentRecords, type ContentGroupInfo, recordLabel, referenceKey, type ContentItem } from "../../records";
import { ErrorCodes, hasErrorCode } from "../../ipc";

export interface GroupPreviewOverlayProps {
  t: Translator;
  groupId: string;
  onClose: () => void;
  /** An action of the list runs. */
  disabled: boolean;
}

type Loaded = { state: "loading" | "ready" | "failed" | "gone"; group: ContentGroupInfo | null; members: ContentItem[] };

/** The members in group order; records the answer lacks are left out. */
export function orderedMembers(group: ContentGroupInfo, records: readonly ContentItem[]): ContentItem[] {
  const byKey = new Map(records.map((record) => [referenceKey(record.reference), record]));
  return group.members.flatMap((member) => byKey.get(referenceKey(member)) ?? []);
}

/** The member index a rail key leads to, or null for keys the rail does not take. */
export function railTarget(key: string, at: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowLeft":
      return Math.max(0, at - 1);
    case "ArrowRight":
      return Math.min(last, at + 1);
    case "PageUp":
      return Math.max(0, at - Math.max(1, page));
    case "PageDown":
      return Math.min(last, at + Math.max(1, page));
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

/** The window's opened group, if any. */
export function GroupPreviewHost({ t, disabled }: { t: Translator; disabled: boolean }) {
  const groupId = useOpenedGroup();
  return groupId ? <GroupPreviewOverlay key={groupId} t={t} groupId={groupId} disabled={disabled} onClose={closeGroupPreview} /> : null;
}

export function GroupPreviewOverlay({ t, groupId, onClose, disabled }: GroupPreviewOverlayProps) {
  const [host, setHost] = useState<HTMLElement | null>(null);
  useEffect(() => setHost(document.querySelector<HTMLElement>(".pane[data-pane=left]")), []);
  // The group holds the pane until a record is opened; a hovered record is only peeked at over it.
  const preview = usePreview();
  useEffect(() => {
    if (preview.pinned && preview.target) onClose();
  }, [preview, onClose]);
  const revision = useContentRevision();
  const [retry, setRetry] = useState(0);
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading", group: null, members: [] });
  useEffect(() => {
    let live = true;
    getContentGroupRecords(groupId).then(
      (answer) => {
        if (!live) return;
        const group = answer?.group;
        if (!group || !Array.isArray(group.members)) return setLoaded({ state: "gone", group: null, members: [] });
        setLoaded({ state: "ready", group, members: orderedMembers(group, Array.isArray(answer.records) ? answer.records : []) });
      },
      (error) => live && setLoaded((current) => ({ ...current, state: hasErrorCode(error, ErrorCodes.image_group_not_found) ? "gone" : "failed" })),
    );
    return () => {
      live = false;
    };
  }, [groupId, revision, retry]);

  const { group, members } = loaded;
  const [currentKey, setCurrentKey] = useState<string | null>(null);
  const index = Math.max(0, members.findIndex((m) => referenceKey(m.reference) === currentKey));
  const current = members[index] ?? null;

  // The group answer carries summaries; the shown member is read in full.
  const [full, setFull] = useState<ContentItem | null>(null);
  const shownKey = current ? referenceKey(current.reference) : "";
  useEffect(() => {
    if (!current) return;
    let live = true;
    getContentRecords([current.reference], false).then(
      (items) => live && setFull(items[0] ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, revision]);
  const shown = full && current && referenceKey(full.reference) === shownKey ? full : current;

  const [busy, setBusy] = useState(false);
  const [naming, setNaming] = useState<string | null>(null);
  const rail = useRef<HTMLDivElement>(null);
  const locked = disabled || busy || loaded.state !== "ready";

  // A change that went through is read again through the content revision it raises; a refused
  // one is read again here, so the stored state replaces what was shown ahead of the answer.
  const run = async (work: () => Promise<unknown>, success: string | null) => {
    const ok = await runGroupChange(work, success, t, setBusy);
    if (!ok) setRetry((n) => n + 1);
    return ok;
  };

  const choose = (at: number) => {
    const member = members[at];
    if (!member) return;
    setCurrentKey(referenceKey(member.reference));
  };
  // The chosen member's thumbnail takes the focus, the rail scrolling by its step until it shows.
  useEffect(() => {
    const el = rail.current;
    const thumb = el?.querySelector<HTMLElement>(`[data-member-key="${CSS.escape(shownKey)}"]`);
    if (!el || !thumb) return;
    if (el.contains(document.activeElement)) thumb.focus({ preventScroll: true });
    const box = el.getBoundingClientRect();
    const at = thumb.getBoundingClientRect();
    if (at.left < box.left) scrollRail(el, -1);
    else if (at.right > box.right) scrollRail(el, 1);
  }, [shownKey]);

  // The shown member takes its shown neighbour's place in the group's full order.
  const reorder = (step: number) => {
    const neighbour = members[index + step];
    const next = group && current && neighbour && !locked ? reorderedMembers(group.members, current.reference, neighbour.reference) : null;
    if (!group || !next) return;
    setLoaded((now) => ({ ...now, members: orderedMembers({ ...group, members: next }, now.members) }));
    void run(() => mutateContentGroup({ action: "reorder", groupId: group.id, revision: group.revision, members: next }, t, group), t("image_group_order_saved"));
  };

  const removeCurrent = () => {
    if (!group || !current || locked) return;
    if (group.members.length <= 1) return toast({ kind: "warning", text: t("image_group_last_member") });
    const neighbour = members[index + 1] ?? members[index - 1] ?? null;
    void run(
      () => mutateContentGroup({ action: "remove", groupId: group.id, revision: group.revision, member: current.reference }, t, group),
      t("image_group_members_removed"),
    ).then((ok) => ok && neighbour && setCurrentKey(referenceKey(neighbour.reference)));
  };

  const saveName = async () => {
    if (naming === null || !group) return;
    const next = naming.trim();
    if (!groupNameValid(next)) return;
    // An unchanged name closes without a write.
    if (next === group.name) return setNaming(null);
    if (await run(() => mutateContentGroup({ action: "rename", groupId: group.id, revision: group.revision, name: next }, t, group), t("image_group_renamed"))) {
      setLoaded((now) => (now.group ? { ...now, group: { ...now.group, name: next } } : now));
      setNaming(null);
    }
  };

  const onRailKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.shiftKey || event.nativeEvent.isComposing) return;
    if (event.altKey) {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      event.preventDefault();
      return reorder(event.key === "ArrowLeft" ? -1 : 1);
    }
    const el = rail.current;
    const thumb = el?.querySelector<HTMLElement>("[data-member-key]");
    const page = el && thumb ? Math.floor((el.clientWidth * 0.8) / Math.max(1, thumb.offsetWidth)) : 1;
    const to = railTarget(event.key, index, members.length, page);
    if (to === null) return;
    event.preventDefault();
    event.stopPropagation();
    choose(to);
  };

  // Escape closes the group unless a menu, dialog or the name field takes it. Seen in the capture
  // phase, before an open menu's own handler closes it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || naming !== null) return;
      if (document.querySelector(".ant-modal-wrap, .content-delete-confirm, .ant-dropdown:not(.ant-dropdown-hidden)")) return;
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [naming, onClose]);

  if (!host) return null;
  const title = group ? t("image_group_browse", group.name) : "";
  const concealed = shown ? isConcealed(shown) : false;
  const memberMenu: MenuItem[] = [
    {
      key: "remove",
      label: <span title={t("image_group_remove_help")}>{t("image_group_remove_member", index + 1)}</span>,
      disabled: locked || (group?.members.length ?? 0) <= 1,
      onClick: removeCurrent,
    },
  ];

  return createPortal(
    <div className="content-group-preview" role="region" aria-label={title || t("content_group_open")} data-group-id={groupId} data-state={loaded.state}>
      <div className="record-preview-bar content-preview-header">
        <div className="content-preview-title">
          {group && naming === null && (
            <button type="button" className="content-group-preview-name" title={t("image_group_rename_hint")} disabled={locked} onClick={() => setNaming(group.name)}>
              {title}
            </button>
          )}
          {group && naming !== null && (
            <Input
              size="small"
              autoFocus
              value={naming}
              maxLength={200}
              aria-label={t("image_group_name")}
              status={groupNameValid(naming) ? undefined : "error"}
              disabled={busy}
              onFocus={(e) => e.target.select()}
              onChange={(e) => setNaming(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void saveName();
                else if (e.key === "Escape") {
                  e.preventDefault();
                  setNaming(null);
                }
              }}
            />
          )}
          {naming !== null && !groupNameValid(naming) && <span className="tag-picker-error">{t("image_group_invalid_name")}</span>}
          {group && <span className="content-preview-type">{t("content_group_members", members.length)}</span>}
        </div>
        <Button size="small" onClick={onClose}>
          {t("history_preview_close")}
        </Button>
      </div>
      {loaded.state === "loading" && (
        <div className="record-pane-loading" role="status">
          <Spin size="small" />
        </div>
      )}
      {(loaded.state === "failed" || loaded.state === "gone") && (
        <Alert
          type="warning"
          showIcon
          title={loaded.state === "gone" ? t("image_group_not_found") : t("content_group_load_failed")}
          action={
            <Button size="small" onClick={() => setRetry((n) => n + 1)}>
              {t("retry")}
            </Button>
          }
        />
      )}
      {members.length > 0 && loaded.state !== "gone" && (
        <div className="content-group-rail-bar">
          <Button size="small" type="text" icon={<LeftOutlined />} aria-label={t("image_group_previous")} disabled={index === 0} onClick={() => choose(index - 1)} />
          <div className="content-group-rail" ref={rail} role="listbox" aria-label={title} aria-orientation="horizontal" onKeyDown={onRailKey}>
            {members.map((member, at) => {
              const key = referenceKey(member.reference);
              // A member's menu is the shown member's: right click shows it first.
              return (
                <RecordContextMenu key={key} t={t} items={memberMenu} disabled={locked} notes={false} sourceApplication={false}>
                  <div
                    className={`content-group-rail-item${at === index ? " current" : ""}`}
                    role="option"
                    aria-selected={at === index}
                    aria-label={`${at + 1}. ${isConcealed(member) ? t("privacy_content_hidden") : recordLabel(member)}`}
                    tabIndex={at === index ? 0 : -1}
                    data-member-key={key}
                    data-member-id={member.reference.id}
                    onClick={() => choose(at)}
                    onContextMenu={() => choose(at)}
                  >
                    <RecordThumbnail item={member} blurred={isConcealed(member)} />
                    <span className="content-group-rail-number">{at + 1}</span>
                  </div>
                </RecordContextMenu>
              );
            })}
          </div>
          <Button size="small" type="text" icon={<RightOutlined />} aria-label={t("image_group_next")} disabled={index >= members.length - 1} onClick={() => choose(index + 1)} />
        </div>
      )}
      {shown && loaded.state !== "gone" && (
        <div className="record-preview-body" data-preview-kind={shown.reference.kind} data-preview-id={shown.reference.id}>
          <div className="content-preview-title">
            <span className="content-preview-label">{concealed ? t("privacy_content_hidden") : recordLabel(shown)}</span>
          </div>
          <RecordKindPane t={t} item={shown} concealed={concealed} />
        </div>
      )}
    </div>,
    host,
  );
}
