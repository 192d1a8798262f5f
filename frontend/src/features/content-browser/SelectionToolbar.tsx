// The selection's toolbar in the combined list: select all, the count, the selection's actions
// inline or under "more" as the user laid them out, and pinning the toolbar above the pins.
import { CloseOutlined, PushpinFilled, PushpinOutlined } from "@ant-design/icons";
import { Button, Dropdown, Space, Tooltip } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { BatchTagEditor } from "../../record-tags";
import type { ToolbarAction } from "./recordToolbar";
import { type ContentReference } from "../../records";

export function SelectionToolbar(props: {
  t: Translator;
  pinned: boolean;
  count: number;
  references: ContentReference[];
  inline: ToolbarAction[];
  more: ToolbarAction[];
  batchTagRequest: number;
  onSelectAll: () => void;
  onCustomize: () => void;
  onPin: (pinned: boolean) => void;
  onExit: () => void;
}) {
  const { t, pinned, inline, more } = props;
  return (
    <div className={`content-selection-toolbar${pinned ? " is-pinned" : ""}`} role="toolbar" aria-label={t("content_selection_actions")}>
      <Button size="small" onClick={props.onSelectAll}>
        {t("bulk_select_all")}
      </Button>
      <span className="content-selection-count">{t("bulk_selected_n", props.count)}</span>
      <Space size={4} wrap>
        {inline.map((action) =>
          action.key === "tags" ? (
            <BatchTagEditor key="tags" t={t} references={props.references} onApplied={() => undefined} />
          ) : (
            <Button key={action.key} size="small" danger={action.danger} disabled={action.disabled} onClick={action.run} data-bulk={action.key}>
              {action.label}
            </Button>
          ),
        )}
        {!inline.some((action) => action.key === "tags") && (
          <BatchTagEditor t={t} references={props.references} onApplied={() => undefined} openRequest={props.batchTagRequest}>
            <span className="content-card-tag-anchor" aria-hidden="true" />
          </BatchTagEditor>
        )}
        <Dropdown
          trigger={["click"]}
          menu={{
            items: [
              ...more.map((action) => ({ key: action.key, label: action.label, danger: action.danger, disabled: action.disabled })),
              ...(more.length > 0 ? [{ type: "divider" as const }] : []),
              { key: "customize-toolbar", label: t("record_toolbar_customize") },
            ],
            onClick: ({ key }) => (key === "customize-toolbar" ? props.onCustomize() : more.find((action) => action.key === key)?.run()),
          }}
        >
          <Button size="small" data-bulk="more">
            {t("record_menu_more")}
          </Button>
        </Dropdown>
      </Space>
      <Tooltip title={pinned ? t("bulk_toolbar_unpin") : t("bulk_toolbar_pin")}>
        <Button
          size="small"
          type="text"
          aria-label={pinned ? t("bulk_toolbar_unpin") : t("bulk_toolbar_pin")}
          icon={pinned ? <PushpinFilled /> : <PushpinOutlined />}
          onClick={() => props.onPin(!pinned)}
        />
      </Tooltip>
      <Button size="small" type="text" aria-label={t("bulk_exit")} icon={<CloseOutlined />} onClick={props.onExit} />
    </div>
  );
}
