// The pieces every settings tab is built from: a titled section, a group label, a setting row
// (title, optional help and description, the control on the right), a labelled group of rows,
// and the indented sub-options under a switch.
import { Button, Popover } from "antd";
import { QuestionCircleOutlined } from "@ant-design/icons";
import { useEffect, useId, useRef, type ReactNode } from "react";

export function Section(props: { title: ReactNode; icon?: ReactNode; extra?: ReactNode; className?: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className={`settings-section${props.className ? ` ${props.className}` : ""}`} aria-labelledby={id}>
      <header className="settings-section-header">
        {props.icon}
        <h3 id={id}>{props.title}</h3>
        {props.extra}
      </header>
      <div className="settings-section-body">{props.children}</div>
    </section>
  );
}

export const GroupLabel = (props: { children: ReactNode }) => <h4 className="settings-group-label">{props.children}</h4>;

/** A help button whose accessible label is the title followed by " · ?". */
export function Help(props: { title: string; text: ReactNode }) {
  return (
    <Popover trigger={["hover", "focus", "click"]} content={<div className="settings-help-text">{props.text}</div>}>
      <Button type="text" size="small" className="settings-help-button" aria-label={`${props.title} · ?`} icon={<QuestionCircleOutlined />} />
    </Popover>
  );
}

export function SettingRow(props: { title: string; help?: ReactNode; description?: ReactNode; action?: ReactNode; children?: ReactNode; name?: string }) {
  return (
    <div className="settings-row" data-setting={props.name}>
      <div className="settings-row-main">
        <div className="settings-row-title">
          {props.title}
          {props.help && <Help title={props.title} text={props.help} />}
        </div>
        {props.description && <div className="settings-row-description">{props.description}</div>}
        {props.children}
      </div>
      {props.action && <div className="settings-row-action">{props.action}</div>}
    </div>
  );
}

export function SettingGroup(props: { label: string; children: ReactNode; showLabel?: boolean }) {
  return (
    <div className="settings-group" role="group" aria-label={props.label}>
      {props.showLabel !== false && <GroupLabel>{props.label}</GroupLabel>}
      {props.children}
    </div>
  );
}

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

/** Shown only while `open`; when `reveal` (the user just opened it) it scrolls itself into the content area. */
export function SubOptions(props: { open: boolean; reveal?: boolean; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!props.open || !props.reveal || !ref.current) return;
    const node = ref.current;
    const area = node.closest<HTMLElement>(".settings-content");
    if (!area) return;
    const group = (node.closest(".settings-group") as HTMLElement | null) ?? node;
    const margin = 8;
    const box = area.getBoundingClientRect();
    const target = group.getBoundingClientRect().height + 2 * margin <= box.height ? group : node;
    const rect = target.getBoundingClientRect();
    let delta = 0;
    if (rect.bottom + margin > box.bottom) delta = rect.bottom + margin - box.bottom;
    if (rect.top - delta - margin < box.top) delta = rect.top - margin - box.top;
    if (delta !== 0) area.scrollBy({ top: delta, behavior: reducedMotion() ? "auto" : "smooth" });
  }, [props.open, props.reveal]);
  if (!props.open) return null;
  return (
    <div ref={ref} className="settings-sub-options">
      {props.children}
    </div>
  );
}
