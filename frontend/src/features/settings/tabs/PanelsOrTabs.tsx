// A tab with sub-panels: inside the dialog the navigation names the sub-tab and only that panel
// shows; alone, the panels get their own tab bar.
import { Tabs } from "antd";
import type { ReactNode } from "react";

export function PanelsOrTabs({ subtab, className, items }: { subtab?: string; className: string; items: Array<{ key: string; label: string; children: ReactNode }> }) {
  const shown = items.find((item) => item.key === subtab);
  if (shown) return <div className={className}>{shown.children}</div>;
  return <Tabs className={className} items={items} />;
}
