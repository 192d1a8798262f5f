// The bar above the lists while a group draft is open: its target, the members per kind, the
// problems that block it, review, cancel and commit.
import { Button, Space } from "antd";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { InlineNotice } from "../feedback/InlineNotice";
import { toast } from "../feedback/toast";
import { useNavigationLock } from "../state/navigationLock";
import { closePreview } from "../record-lists";
import { loadContentGroups, useContentGroups } from "./contentGroups";
import {
  canCommitDraft,
  cancelGroupDraft,
  commitGroupDraft,
  draftKindCount,
  draftMinimum,
  draftProblem,
  setDraftBrowseKind,
  setDraftReviewing,
  useGroupDraft,
} from "./groupDraft";
import { groupErrorText } from "./groupRules";
import "./record-groups.css";
import { type RecordKind } from "../records";
import { noteTipAction, RECORDS_ORGANIZED } from "../workspace-preferences/onboardingPreferences";
import { ErrorCodes, hasErrorCode } from "../ipc";

export interface GroupDraftBarProps {
  t: Translator;
  /** Switches the workspace to a kind (the bar has set the draft's browse kind and left review). */
  onBrowseKind?: (kind: RecordKind) => void;
  /** Opens the group after a successful commit. */
  onOpenGroup?: (groupId: string) => void;
}

const KINDS: Array<{ kind: RecordKind; label: "tab_image" | "tab_paste" | "tab_path" }> = [
  { kind: "ocr", label: "tab_image" },
  { kind: "paste", label: "tab_paste" },
  { kind: "path_ref", label: "tab_path" },
];

export function GroupDraftBar({ t, onBrowseKind, onOpenGroup }: GroupDraftBarProps) {
  const draft = useGroupDraft();
  const groups = useContentGroups();
  useNavigationLock(draft.committing);
  if (!draft.open) return null;
  const target = draft.targetGroupId ? groups.groups.find((g) => g.id === draft.targetGroupId) : null;
  const problem = draftProblem(draft, groups);
  const minimum = draftMinimum(draft);
  const count = draft.members.length;

  const problemNotice = (() => {
    if (!problem) return null;
    if (problem.kind === "groups_failed")
      return (
        <InlineNotice
          type="error"
          title={t("content_group_load_failed")}
          action={
            <Button size="small" onClick={() => void loadContentGroups()}>
              {t("retry")}
            </Button>
          }
        />
      );
    if (problem.kind === "target_missing") return <InlineNotice type="error" title={t("image_group_not_found")} />;
    if (problem.kind === "grouped") return <InlineNotice type="error" title={t("content_group_draft_grouped")} />;
    return <InlineNotice type="error" title={t("content_group_draft_limit", problem.room)} />;
  })();

  const commit = async () => {
    const outcome = await commitGroupDraft(t);
    if (outcome.status === "done") {
      toast({ kind: "success", text: t(outcome.created ? "image_group_created" : "content_group_draft_added") });
      noteTipAction(RECORDS_ORGANIZED);
      if (outcome.groupId) onOpenGroup?.(outcome.groupId);
    } else if (outcome.status === "pruned") {
      toast({ kind: "warning", text: t("content_group_draft_missing") });
    } else if (outcome.status === "grouped") {
      toast({ kind: "error", text: t("content_group_draft_grouped") });
    } else if (outcome.status === "failed") {
      const text = errorText(outcome.error);
      toast({ kind: "error", text: hasErrorCode(text, ErrorCodes.content_record_unavailable) ? t("content_record_unavailable") : groupErrorText(outcome.error, t) });
    }
  };

  return (
    <div className="group-draft" role="region" aria-label={target ? t("content_group_draft_add_title", target.name) : t("content_group_draft_title")}>
      {problemNotice}
      <div className="group-draft-bar">
        <strong className="group-draft-heading">{target ? t("content_group_draft_add_title", target.name) : t("content_group_draft_title")}</strong>
        <span className="group-draft-count">{count === 0 ? t("content_group_draft_minimum", minimum) : t("content_group_draft_selected_count", count)}</span>
        <Space size={4} wrap>
          {KINDS.map(({ kind, label }) => (
            <Button
              key={kind}
              size="small"
              type={draft.browseKind === kind && !draft.reviewing ? "primary" : "default"}
              disabled={draft.committing}
              data-kind={kind}
              onClick={() => {
                closePreview();
                setDraftBrowseKind(kind);
                onBrowseKind?.(kind);
              }}
            >
              {t(label)} {draftKindCount(draft.members, kind)}
            </Button>
          ))}
          <Button size="small" type={draft.reviewing ? "primary" : "default"} disabled={draft.committing} onClick={() => setDraftReviewing(!draft.reviewing)}>
            {draft.reviewing ? t("content_group_draft_continue") : t("content_group_draft_browse")}
          </Button>
        </Space>
        <span className="group-draft-spacer" />
        <Button size="small" disabled={draft.committing} onClick={cancelGroupDraft}>
          {t("content_group_draft_exit")}
        </Button>
        <Button size="small" type="primary" loading={draft.committing} disabled={!canCommitDraft(draft, groups)} onClick={() => void commit()}>
          {target ? t("content_group_draft_commit_add", count) : t("content_group_draft_commit_create")}
        </Button>
      </div>
      {groups.error && groups.loaded && <InlineNotice type="warning" appearance="inline" description={errorText(groups.error)} />}
    </div>
  );
}
