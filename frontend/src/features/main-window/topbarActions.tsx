// The top-bar actions, left to right: what each opens, its Alt+digit shortcut, label and icon,
// and how it opens (a whole-window drawer, a side drawer or a dialog).
import {
  BarChartOutlined,
  HeartOutlined,
  InboxOutlined,
  RobotOutlined,
  SettingOutlined,
  StarOutlined,
  SyncOutlined,
  TagsOutlined,
} from "@ant-design/icons";
import type { ReactNode } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import type { ViewName } from "../../views/registry";

export type DrawerKey = "ai" | "stats" | "favorites" | "archive" | "tags" | "sync" | "support" | "settings";

export interface TopbarAction {
  key: DrawerKey;
  digit: number;
  label: MessageKey;
  icon: ReactNode;
  view: ViewName;
  frame: "full-screen" | "side" | { dialogWidth: number };
}

export const TOPBAR_ACTIONS: TopbarAction[] = [
  { key: "ai", digit: 1, label: "lan_ai_title", icon: <RobotOutlined />, view: "ai-access", frame: "side" },
  { key: "stats", digit: 2, label: "stats_title", icon: <BarChartOutlined />, view: "statistics", frame: "full-screen" },
  { key: "favorites", digit: 3, label: "favorites_title", icon: <StarOutlined />, view: "favorites", frame: "full-screen" },
  { key: "archive", digit: 4, label: "archive_browser_title", icon: <InboxOutlined />, view: "archive", frame: "full-screen" },
  { key: "tags", digit: 5, label: "tag_manage", icon: <TagsOutlined />, view: "tag-manager", frame: "side" },
  { key: "sync", digit: 6, label: "lan_sync_title", icon: <SyncOutlined />, view: "lan-sync", frame: "side" },
  { key: "support", digit: 7, label: "payment_reward", icon: <HeartOutlined />, view: "support", frame: { dialogWidth: 560 } },
  { key: "settings", digit: 8, label: "settings", icon: <SettingOutlined />, view: "settings", frame: { dialogWidth: 880 } },
];
