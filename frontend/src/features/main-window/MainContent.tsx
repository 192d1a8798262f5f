// The content-tools view under the title bar: the workspace switcher and, per workspace, the
// views of its panes; and the PDF OCR view. Which view fills which region is the table below.
import { Segmented, Tabs } from "antd";
import { useEffect, useState } from "react";
import { useWorkspace } from "../ocr/imageWorkspace";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { RegisteredView, type ViewName } from "../../views/registry";

export type Workspace = "image" | "paste" | "path" | "transfer" | "ai";
type ResultTab = "result" | "history";

/** The workspaces in switcher order, with their label and what they show. */
const LAYOUT: Array<{ workspace: Workspace; label: MessageKey; panes: { left: ViewName; right: ViewName } | { whole: ViewName } }> = [
  { workspace: "image", label: "tab_image", panes: { left: "image-input", right: "image-history" } },
  { workspace: "paste", label: "tab_paste", panes: { left: "text-paste", right: "paste-history" } },
  { workspace: "path", label: "tab_path", panes: { left: "path-input", right: "path-history" } },
  { workspace: "transfer", label: "lan_live_tab", panes: { whole: "device-transfer" } },
  { workspace: "ai", label: "tab_ai_assistant", panes: { whole: "ai-assistant" } },
];
export const WORKSPACES: Workspace[] = LAYOUT.map((entry) => entry.workspace);

export function MainContent(props: { t: Translator; hidden: boolean; workspace: Workspace; onWorkspace: (workspace: Workspace) => void }) {
  const { t, workspace } = props;
  const [resultTab, setResultTab] = useState<ResultTab>("history");
  // A recognition of the shown image asks for the result tab (setting auto_switch_to_result).
  const { resultTabRequest } = useWorkspace();
  useEffect(() => {
    if (resultTabRequest > 0) setResultTab("result");
  }, [resultTabRequest]);
  const { panes } = LAYOUT.find((entry) => entry.workspace === workspace)!;
  return (
    <main className="main-content" hidden={props.hidden}>
      <Segmented<Workspace>
        className="workspace-mode-switcher"
        aria-label={t("content_kind_label")}
        value={workspace}
        onChange={props.onWorkspace}
        options={LAYOUT.map((entry) => ({ value: entry.workspace, label: t(entry.label) }))}
      />
      {"whole" in panes ? (
        <section className="workspace-panel" data-panel={workspace}>
          <RegisteredView key={panes.whole} name={panes.whole} t={t} />
        </section>
      ) : (
        <div className="panes">
          <section className="pane left-pane" data-pane="left">
            <RegisteredView key={panes.left} name={panes.left} t={t} />
          </section>
          <section className="pane right-pane" data-pane="right">
            {workspace === "image" ? (
              <Tabs
                size="small"
                activeKey={resultTab}
                onChange={(key) => setResultTab(key as ResultTab)}
                items={[
                  { key: "history", label: t("tab_history"), children: <RegisteredView name={panes.right} t={t} /> },
                  { key: "result", label: t("tab_result"), children: <RegisteredView name="ocr-result" t={t} /> },
                ]}
              />
            ) : (
              <RegisteredView key={panes.right} name={panes.right} t={t} />
            )}
          </section>
        </div>
      )}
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
