// A tab with sub-panels: inside the dialog the sub-tab the dialog keeps shows, with a switcher
// over its panels; alone, the panels get their own tab bar.
import { Segmented, Tabs } from "antd";
import type { ReactNode } from "react";

export function PanelsOrTabs({ subtab, onSubtab, className, items }: {
  subtab?: string;
  onSubtab?: (subtab: string) => void;
  className: string;
  items: Array<{ key: string; label: string; children: ReactNode }>;
}) {
  const shown = items.find((item) => item.key === subtab);
  if (!shown) return <Tabs className={className} items={items} />;
  return (
    <div className={className}>
      {onSubtab && (
        <Segmented className="settings-subtabs" value={shown.key} onChange={(v) => onSubtab(String(v))}
          options={items.map((item) => ({ value: item.key, label: item.label }))} />
      )}
      {shown.children}
    </div>
  );
}
