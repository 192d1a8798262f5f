// The two marking rules that take lists: record groups (every group, or the chosen ones of
// the three kinds, keyed "<kind>:<id>") and tags (every tag, or the chosen names). A chosen
// entry that no longer exists stays in the rule and is named, so nothing changes behind
// the user's back.
import { Alert, Checkbox, Radio, Select, Space, Typography } from "antd";
import { useEffect } from "react";
import type { Translator } from "../../i18n/catalogue";
import type { Selection } from "./scope";
import type { SendingLists } from "./sources";

const { Text } = Typography;

// The limits the back end checks a selection against.
export const MAX_GROUP_KEYS = 128;
export const MAX_TAG_NAMES = 32;

export function SendingMarks(props: {
  t: Translator;
  lists: SendingLists;
  selection: Selection;
  disabled: boolean;
  onChange: (change: Partial<Selection>) => void;
}) {
  const { t, lists, selection, disabled, onChange } = props;
  const choosingTags = selection.tagsEnabled && !selection.allTags;
  const { reloadTags } = lists;
  // The tag list is read when it is shown: tags made since the last read are offered too.
  useEffect(() => {
    if (choosingTags) reloadTags();
  }, [choosingTags, reloadTags]);
  const groupOptions = lists.groups;
  const groupsLoaded = lists.groupsLoaded;
  const knownGroups = new Set(groupOptions.map((o) => o.value));
  const missingGroups = groupsLoaded ? selection.groupKeys.filter((k) => !knownGroups.has(k)) : [];
  const tagNames = lists.tags;
  const knownTags = new Set(tagNames);
  const missingTags = lists.tagsLoaded ? selection.tagNames.filter((n) => !knownTags.has(n)) : [];

  return (
    <Space direction="vertical" style={{ width: "100%" }} className="lan-sync-list-marks">
      <div data-testid="lan-sync-mark-groups">
        <Checkbox checked={selection.groups} disabled={disabled} onChange={(e) => onChange({ groups: e.target.checked })}>
          {t("lan_sync_selection_groups")}
        </Checkbox>
        {selection.groups && (
          <div className="lan-sync-options">
            <Radio.Group value={selection.allGroups ? "all" : "chosen"} disabled={disabled}
              onChange={(e) => onChange({ allGroups: e.target.value === "all" })}>
              <Radio value="all">{t("lan_sync_selection_all_groups")}</Radio>
              <Radio value="chosen">{t("lan_sync_selection_choose_groups")}</Radio>
            </Radio.Group>
            {!selection.allGroups && (
              <>
                <Select
                  mode="multiple"
                  className="lan-sync-group-picker"
                  style={{ width: "100%" }}
                  value={selection.groupKeys}
                  disabled={disabled}
                  loading={!groupsLoaded}
                  maxCount={MAX_GROUP_KEYS}
                  placeholder={t("lan_sync_selection_group_scope")}
                  notFoundContent={t("lan_sync_selection_groups_empty")}
                  optionFilterProp="label"
                  options={[...groupOptions, ...missingGroups.map((k) => ({ value: k, label: t("lan_sync_selection_missing_group") }))]}
                  onChange={(keys: string[]) => onChange({ groupKeys: keys })}
                  aria-label={t("lan_sync_selection_group_scope")}
                />
                {selection.groupKeys.length === 0 && <Text type="warning">{t("lan_sync_selection_empty_groups")}</Text>}
                {missingGroups.length > 0 && <Text type="warning">{t("lan_sync_selection_groups_missing")}</Text>}
                {lists.groupsFailed && <Alert type="error" showIcon message={t("lan_sync_selection_groups_failed")} />}
              </>
            )}
            <Checkbox checked={selection.wholeGroups} disabled={disabled} onChange={(e) => onChange({ wholeGroups: e.target.checked })}>
              {t("lan_sync_selection_group_whole")}
            </Checkbox>
          </div>
        )}
      </div>
      <div data-testid="lan-sync-mark-tags">
        <Checkbox checked={selection.tagsEnabled} disabled={disabled} onChange={(e) => onChange({ tagsEnabled: e.target.checked })}>
          {t("lan_sync_selection_tagsEnabled")}
        </Checkbox>
        {selection.tagsEnabled && (
          <div className="lan-sync-options">
            <Radio.Group value={selection.allTags ? "all" : "chosen"} disabled={disabled}
              onChange={(e) => onChange({ allTags: e.target.value === "all" })}>
              <Radio value="all">{t("lan_sync_selection_all_tags")}</Radio>
              <Radio value="chosen">{t("lan_sync_selection_choose_tags")}</Radio>
            </Radio.Group>
            {!selection.allTags && (
              <>
                <Select
                  mode="multiple"
                  className="lan-sync-tag-picker"
                  style={{ width: "100%" }}
                  value={selection.tagNames}
                  disabled={disabled}
                  loading={!lists.tagsLoaded && !lists.tagsFailed}
                  maxCount={MAX_TAG_NAMES}
                  placeholder={t("lan_sync_selection_tag_names")}
                  notFoundContent={t("lan_sync_selection_tags_empty")}
                  options={[...tagNames, ...missingTags].map((n) => ({ value: n, label: n }))}
                  onChange={(names: string[]) => onChange({ tagNames: names })}
                  aria-label={t("lan_sync_selection_tag_names")}
                />
                {selection.tagNames.length === 0 && <Text type="warning">{t("lan_sync_selection_empty_tags")}</Text>}
                {missingTags.length > 0 && <Text type="warning">{t("lan_sync_selection_tags_missing")}</Text>}
                {lists.tagsFailed && (
                  <Alert type="error" showIcon message={t("lan_sync_selection_tags_failed")}
                    action={<a onClick={() => lists.reloadTags()}>{t("lan_sync_retry")}</a>} />
                )}
              </>
            )}
          </div>
        )}
      </div>
    </Space>
  );
}
