// A help popover (opens on hover, focus and click) and the setting title that carries one.
import { QuestionCircleOutlined } from "@ant-design/icons";
import { Button, Popover } from "antd";
import type { ReactNode } from "react";
import { helpLines } from "./helpText";
import "./feedback.css";

export interface HelpContentProps {
  title?: ReactNode;
  icon?: ReactNode;
  text: string;
}

export function HelpContent({ title, icon, text }: HelpContentProps) {
  const lines = helpLines(text);
  return (
    <div className="help-popover-content">
      {title !== undefined && (
        <div className="help-popover-title">
          {icon}
          {title}
        </div>
      )}
      {lines.length === 1 ? (
        <p className="help-popover-text">{lines[0]}</p>
      ) : (
        <ol className="help-popover-list">
          {lines.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ol>
      )}
    </div>
  );
}

export interface HelpPopoverProps extends HelpContentProps {
  children: ReactNode;
}

export function HelpPopover({ children, ...content }: HelpPopoverProps) {
  return (
    <Popover trigger={["hover", "focus", "click"]} content={<HelpContent {...content} />}>
      {children}
    </Popover>
  );
}

export interface SettingTitleWithHelpProps {
  title: ReactNode;
  help: HelpContentProps;
  helpLabel: string;
}

export function SettingTitleWithHelp({ title, help, helpLabel }: SettingTitleWithHelpProps) {
  return (
    <span className="setting-title-with-help">
      {title}
      <HelpPopover {...help}>
        <Button type="text" size="small" className="setting-title-help-button" aria-label={helpLabel} icon={<QuestionCircleOutlined />} />
      </HelpPopover>
    </span>
  );
}
