// The settings dialog's navigation: four groups of tabs, each tab's label and sub-tabs. Tabs
// whose component is not part of this build (later work) have a slot here and stay hidden.
import { lazy, type ComponentType } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import type { TabProps } from "./tabs/tabProps";

export type TabKey =
  | "general" | "notifications" | "screenshot" | "ocr" | "paste" | "privacy_management" | "ai_assistant"
  | "shortcuts" | "output_shortcuts" | "maintenance" | "data" | "software_about" | "about";

export interface TabEntry {
  key: TabKey;
  label: MessageKey;
  subtabs?: Array<{ key: string; label: MessageKey }>;
  /** Tabs that keep their state once visited while the dialog is open. */
  keepMounted?: boolean;
  /** A component that another part of the program supplies; null while it is absent. */
  slot?: ComponentType<TabProps> | null;
}

export interface TabGroup {
  label: MessageKey;
  tabs: TabEntry[];
}

const MaintenanceTab = lazy(() => import("./tabs/MaintenanceTab").then((m) => ({ default: m.MaintenanceTab })));
const AboutTab = lazy(() => import("./tabs/AboutTab").then((m) => ({ default: m.AboutTab })));
const CreatorTab = lazy(() => import("./tabs/AboutTab").then((m) => ({ default: m.CreatorTab })));

// Tab components that may or may not be in this build (their default export), found by file name.
const optional = import.meta.glob<{ default: ComponentType<TabProps> }>("./tabs/{Data,Privacy,Assistant}Tab.tsx");
function slot(name: string): ComponentType<TabProps> | null {
  const load = optional[`./tabs/${name}.tsx`];
  return load ? lazy(load) : null;
}

export const TAB_GROUPS: TabGroup[] = [
  {
    label: "settings_nav_preferences",
    tabs: [
      { key: "general", label: "settings_tab_general" },
      { key: "notifications", label: "settings_notifications" },
    ],
  },
  {
    label: "settings_nav_features",
    tabs: [
      { key: "screenshot", label: "settings_tab_screenshot" },
      { key: "ocr", label: "settings_tab_ocr" },
      { key: "paste", label: "settings_tab_paste" },
      { key: "privacy_management", label: "privacy_management_title", keepMounted: true, slot: slot("PrivacyTab") },
      { key: "ai_assistant", label: "settings_tab_ai_assistant", slot: slot("AssistantTab") },
    ],
  },
  {
    label: "settings_nav_shortcuts",
    tabs: [
      {
        key: "shortcuts",
        label: "settings_tab_shortcuts",
        subtabs: [
          { key: "shortcuts", label: "settings_tab_shortcuts" },
          { key: "reference", label: "settings_tab_shortcut_reference" },
        ],
      },
      { key: "output_shortcuts", label: "settings_tab_output_shortcuts" },
    ],
  },
  {
    label: "settings_nav_information",
    tabs: [
      {
        key: "maintenance",
        label: "settings_tab_maintenance",
        subtabs: [
          { key: "updates", label: "updates_title" },
          { key: "diagnostics", label: "settings_tab_diagnostics" },
        ],
        slot: MaintenanceTab,
      },
      {
        key: "data",
        label: "settings_tab_data",
        subtabs: [
          { key: "export", label: "export_history" },
          { key: "retention", label: "settings_history" },
          { key: "deletion", label: "history_delete_settings" },
          { key: "cleanup", label: "cleanup_title" },
          { key: "storage", label: "data_storage_tab" },
        ],
        keepMounted: true,
        slot: slot("DataTab"),
      },
      {
        key: "software_about",
        label: "settings_tab_software_about",
        subtabs: [
          { key: "product", label: "settings_tab_product_intro" },
          { key: "privacy", label: "settings_tab_privacy" },
          { key: "licenses", label: "settings_tab_licenses" },
        ],
        slot: AboutTab,
      },
      { key: "about", label: "settings_tab_about", slot: CreatorTab },
    ],
  },
];

export const ALL_TABS = TAB_GROUPS.flatMap((g) => g.tabs);

/** A tab is shown when it is built here or its slot is filled. */
export const isShown = (tab: TabEntry) => tab.slot === undefined || tab.slot !== null;

export const DEFAULT_SUBTABS: Record<string, string> = { shortcuts: "shortcuts", maintenance: "updates", software_about: "product", data: "export" };

/** The sub-tab a request names, when the tab knows it; otherwise the current one stays. */
export function requestedSubtab(tab: string, subtab: string | undefined, current: string | undefined): string | undefined {
  const entry = ALL_TABS.find((t) => t.key === tab);
  if (!subtab || !entry?.subtabs?.some((s) => s.key === subtab)) return current;
  return subtab;
}
