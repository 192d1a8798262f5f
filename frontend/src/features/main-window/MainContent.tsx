// The content-tools view under the title bar: the workspace navigation and, per workspace, the
// views of its panes; and the PDF OCR view. Which view fills which region is the table below.
import { Tabs } from "antd";
import { useEffect, useRef, useState } from "react";
import { useWorkspace } from "../../recognition";
import { ReceivedOcrBanner } from "../ocr";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { RegisteredView, type ViewName } from "../../views/registry";
import { useImageImport } from "../content-input";
import { CollectionStatusLine, type CollectedKind } from "../settings";
import { useContentPreferences } from "../../workspace-preferences/contentPreferences";
import { toast } from "../../feedback/toast";
import { useNavigationLocked } from "../../state/navigationLock";
import { WorkspaceNav } from "./WorkspaceNav";
import { GroupDraftBar, useGroupDraft } from "../../grouping";
import { closeGroupPreview, openGroupPreview } from "../content-browser";
import { GroupPreviewHost } from "../content-browser";
import { subscribeTagNavigation } from "../../record-tags";
import { isContentWorkspace, type NavOption, type WorkspaceId } from "../../workspace-preferences/workspaceOrder";
import { type RecordKind } from "../../records";

export type Workspace = WorkspaceId;
type ResultTab = "result" | "history";

/** What each option shows: two panes (the right one with the result tab or not), or one whole panel. */
const LAYOUT: Record<NavOption, { left: ViewName; right: ViewName; withResult: boolean; historyLabel: MessageKey } | { whole: ViewName }> = {
  image: { left: "image-input", right: "image-history", withResult: true, historyLabel: "tab_history" },
  paste: { left: "text-paste", right: "paste-history", withResult: false, historyLabel: "tab_history" },
  path: { left: "path-input", right: "path-history", withResult: false, historyLabel: "tab_history" },
  // Combined browsing: the content input on the left, every kind in one list on the right.
  content: { left: "text-paste", right: "content-browser", withResult: true, historyLabel: "content_history" },
  transfer: { whole: "device-transfer" },
  ai: { whole: "ai-assistant" },
};
/** The content types automatic collection brings to each input pane. */
const COLLECTED = { image: ["images"], paste: ["text"], path: ["files"], content: ["text", "images", "files"] } satisfies Partial<Record<NavOption, CollectedKind[]>>;
export const WORKSPACES: Workspace[] = ["image", "paste", "path", "transfer", "ai"];
export const KIND_WORKSPACE: Record<RecordKind, Workspace> = { ocr: "image", paste: "paste", path_ref: "path" };

export function MainContent(props: { t: Translator; hidden: boolean; workspace: Workspace; onWorkspace: (workspace: Workspace) => void; navigationLocked?: boolean }) {
  const { t, workspace, onWorkspace } = props;
  const prefs = useContentPreferences();
  const locked = useNavigationLocked() || props.navigationLocked === true;
  const draftOpen = useGroupDraft().open;
  const combined = prefs.value.browseMode === "combined";
  const [resultTab, setResultTab] = useState<ResultTab>("history");
  // "content" returns to the per-kind workspace chosen last.
  const lastContent = useRef<Workspace>("image");
  if (isContentWorkspace(workspace)) lastContent.current = workspace;
  // A recognition of the shown image asks for the result tab (setting auto_switch_to_result).
  const { resultTabRequest } = useWorkspace();
  useEffect(() => {
    if (resultTabRequest > 0) setResultTab("result");
  }, [resultTabRequest]);

  // The records of a tag asked for from the tag manager show in the history tab.
  useEffect(() => subscribeTagNavigation(() => setResultTab("history")), []);

  // A finished image import shows the history tab.
  const { savedRevision } = useImageImport();
  useEffect(() => {
    if (savedRevision > 0) setResultTab("history");
  }, [savedRevision]);

  const option: NavOption = combined && isContentWorkspace(workspace) ? "content" : workspace;
  // An opened group belongs to the workspace it was opened in.
  useEffect(() => closeGroupPreview(), [option]);

  const loadFailed = prefs.error?.during === "load";
  useEffect(() => {
    if (loadFailed) toast({ kind: "warning", key: "content-preferences", text: t("content_preferences_load_failed") });
  }, [loadFailed, t]);

  const layout = LAYOUT[option];
  const choose = (next: NavOption) => onWorkspace(next === "content" ? lastContent.current : next);
  const textPaneShown = "left" in layout && layout.left === "text-paste";
  return (
    <main className="main-content" hidden={props.hidden} data-option={option}>
      <WorkspaceNav t={t} value={option} onChoose={choose} active={!props.hidden} disabled={locked} />
      {"whole" in layout && (
        <section className="workspace-panel" data-panel={option}>
          <RegisteredView key={layout.whole} name={layout.whole} t={t} />
        </section>
      )}
      <div className="panes" hidden={"whole" in layout}>
        <section className="pane left-pane" data-pane="left">
          {option in COLLECTED && <CollectionStatusLine t={t} kinds={COLLECTED[option as keyof typeof COLLECTED]} />}
          {"left" in layout && layout.left !== "text-paste" && <RegisteredView key={layout.left} name={layout.left} t={t} />}
          {/* The text input pane keeps its draft while other workspaces are shown. */}
          <div className="text-input-host" hidden={!textPaneShown}>
            <RegisteredView name="text-paste" t={t} />
          </div>
        </section>
        <section className="pane right-pane" data-pane="right" data-own-scroll={"left" in layout && layout.right === "content-browser" ? "" : undefined}>
          {/* The combined list shows its own draft bar; the per-kind lists share this one. */}
          {draftOpen && option !== "content" && "left" in layout && (
            <GroupDraftBar t={t} onBrowseKind={(kind) => onWorkspace(KIND_WORKSPACE[kind])} onOpenGroup={openGroupPreview} />
          )}
          {"left" in layout &&
            (layout.withResult ? (
              <Tabs
                size="small"
                activeKey={resultTab}
                onChange={(key) => setResultTab(key as ResultTab)}
                items={[
                  {
                    key: "history",
                    label: t(layout.historyLabel),
                    children: (
                      <>
                        <ReceivedOcrBanner t={t} />
                        <RegisteredView key={layout.right} name={layout.right} t={t} />
                      </>
                    ),
                  },
                  { key: "result", label: t("tab_result"), children: <RegisteredView name="ocr-result" t={t} /> },
                ]}
              />
            ) : (
              <RegisteredView key={layout.right} name={layout.right} t={t} />
            ))}
        </section>
      </div>
      <GroupPreviewHost t={t} disabled={locked} />
    </main>
  );
}

/** The PDF OCR view: mounted the first time it is chosen, then only hidden. */
export function PdfView(props: { t: Translator; hidden: boolean }) {
  return (
    <section className="pdf-view" hidden={props.hidden}>
      <RegisteredView name="pdf-workspace" t={props.t} />
    </section>
  );
}
