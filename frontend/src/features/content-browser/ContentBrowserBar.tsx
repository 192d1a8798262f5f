// The combined list's bar: the search (Enter searches at once, Escape clears, input methods'
// composition never searches), the tag filter, the switches the records allow, and selecting.
import { CheckSquareOutlined, SearchOutlined } from "@ant-design/icons";
import { Button, Input, Switch, Tooltip } from "antd";
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { TagFilter } from "../../record-tags";
import type { useBrowserListState } from "./useBrowserListState";

type Filters = ReturnType<typeof useBrowserListState>["filters"];

export function ContentBrowserBar(props: {
  t: Translator;
  scope: string;
  filters: Filters;
  showArchiveSwitch: boolean;
  showFavoriteSwitch: boolean;
  showGroupsSwitch: boolean;
  selectMode: boolean;
  selectToggleRef: RefObject<HTMLButtonElement | null>;
  onToggleSelect: () => void;
}) {
  const { t, filters: f } = props;
  const composing = useRef(false);
  return (
    <div className="content-browser-bar">
      <Input
        ref={f.searchRef}
        className="content-browser-search"
        allowClear
        prefix={<SearchOutlined />}
        placeholder={t("content_search")}
        aria-label={t("content_search")}
        value={f.searchText}
        onChange={(event) => f.setSearchText(event.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(event: ReactKeyboardEvent<HTMLInputElement>) => {
          if (event.key === "Enter" && !composing.current && event.keyCode !== 229) f.setSearch(f.searchText.trim());
          if (event.key === "Escape" && f.searchText !== "") {
            event.stopPropagation();
            f.setSearchText("");
            f.setSearch("");
          }
        }}
      />
      <TagFilter t={t} value={f.tagIds} onChange={f.setTagIds} scope={{ kind: "all", scope: props.scope }} groups keepTagId={f.navigatedTagId} />
      {props.showArchiveSwitch && (
        <label className="content-browser-switch">
          <Switch
            size="small"
            checked={f.includeArchived}
            onChange={(on) => {
              f.setIncludeArchived(on);
              if (!on) f.setTagIds((ids) => ids.filter((id) => id !== "system:archive"));
            }}
          />
          {t("content_include_archived")}
        </label>
      )}
      {props.showFavoriteSwitch && (
        <label className="content-browser-switch">
          <Switch size="small" checked={f.onlyFavorites} onChange={f.setOnlyFavorites} />
          {t("content_only_favorites")}
        </label>
      )}
      {props.showGroupsSwitch && (
        <label className="content-browser-switch">
          <Switch size="small" checked={f.groupsOnly} onChange={f.setGroupsOnly} />
          {t("content_groups_only")}
        </label>
      )}
      <Tooltip title={t("bulk_select")}>
        <Button
          ref={props.selectToggleRef}
          size="small"
          className="content-select-toggle"
          type={props.selectMode ? "primary" : "default"}
          aria-pressed={props.selectMode}
          icon={<CheckSquareOutlined />}
          onClick={props.onToggleSelect}
        >
          {t("bulk_select")}
        </Button>
      </Tooltip>
    </div>
  );
}
