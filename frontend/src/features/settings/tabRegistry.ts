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

type Subtabs = NonNullable<TabEntry["subtabs"]>;
const subtabs = (...pairs: Array<[string, MessageKey]>): Subtabs => pairs.map(([key, label]) => ({ key, label }));

// Sub-tabs per tab; the first is the one shown when the dialog first opens.
const SUBTABS: Partial<Record<TabKey, Subtabs>> = {
  shortcuts: subtabs(["shortcuts", "settings_tab_shortcuts"], ["reference", "settings_tab_shortcut_reference"]),
  maintenance: subtabs(["updates", "updates_title"], ["diagnostics", "settings_tab_diagnostics"]),
  privacy_management: subtabs(["records", "privacy_management_summary"], ["batch", "privacy_batch_tab"], ["settings", "privacy_management_settings_tab"]),
  data: subtabs(["export", "export_history"], ["retention", "settings_history"], ["deletion", "history_delete_settings"], ["cleanup", "cleanup_title"], ["storage", "data_storage_tab"]),
  software_about: subtabs(["product", "settings_tab_product_intro"], ["privacy", "settings_tab_privacy"], ["licenses", "settings_tab_licenses"]),
};

const tab = (key: TabKey, label: MessageKey, more: Omit<TabEntry, "key" | "label" | "subtabs"> = {}): TabEntry => ({
  key,
  label,
  ...(SUBTABS[key] ? { subtabs: SUBTABS[key] } : {}),
  ...more,
});

export const TAB_GROUPS: TabGroup[] = [
  { label: "settings_nav_preferences", tabs: [tab("general", "settings_tab_general"), tab("notifications", "settings_notifications")] },
  {
    label: "settings_nav_features",
    tabs: [
      tab("screenshot", "settings_tab_screenshot"),
      tab("ocr", "settings_tab_ocr"),
      tab("paste", "settings_tab_paste"),
      tab("privacy_management", "privacy_management_title", { keepMounted: true, slot: slot("PrivacyTab") }),
      tab("ai_assistant", "settings_tab_ai_assistant", { slot: slot("AssistantTab") }),
    ],
  },
  { label: "settings_nav_shortcuts", tabs: [tab("shortcuts", "settings_tab_shortcuts"), tab("output_shortcuts", "settings_tab_output_shortcuts")] },
  {
    label: "settings_nav_information",
    tabs: [
      tab("maintenance", "settings_tab_maintenance", { slot: MaintenanceTab }),
      tab("data", "settings_tab_data", { keepMounted: true, slot: slot("DataTab") }),
      tab("software_about", "settings_tab_software_about", { slot: AboutTab }),
      tab("about", "settings_tab_about", { slot: CreatorTab }),
    ],
  },
];

export const ALL_TABS = TAB_GROUPS.flatMap((g) => g.tabs);

/** A tab is shown when it is built here or its slot is filled. */
export const isShown = (tab: TabEntry) => tab.slot === undefined || tab.slot !== null;

export const DEFAULT_SUBTABS: Record<string, string> = Object.fromEntries(Object.entries(SUBTABS).map(([key, list]) => [key, list[0].key]));

/** The sub-tab a request names, when the tab knows it; otherwise the current one stays. */
export function requestedSubtab(tab: string, subtab: string | undefined, current: string | undefined): string | undefined {
  const entry = ALL_TABS.find((t) => t.key === tab);
  if (!subtab || !entry?.subtabs?.some((s) => s.key === subtab)) return current;
  return subtab;
}
