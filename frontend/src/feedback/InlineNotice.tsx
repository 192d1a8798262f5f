// The standard way to show an error, warning or status inside a pane.
import { Alert } from "antd";
import type { AriaRole, ReactNode } from "react";

export type InlineNoticeType = "info" | "success" | "warning" | "error";

export interface InlineNoticeProps {
  type?: InlineNoticeType;
  appearance?: "default" | "inline";
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  showIcon?: boolean;
  role?: AriaRole;
  className?: string;
}

/** Errors are announced at once ("alert"); everything else politely ("status"). */
export function noticeRole(type: InlineNoticeType, role?: AriaRole): AriaRole {
  return role ?? (type === "error" ? "alert" : "status");
}

export function InlineNotice({ type = "info", appearance = "default", title, description, action, showIcon = true, role, className }: InlineNoticeProps) {
  const classes = ["inline-notice", appearance === "inline" ? "inline-notice-inline" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <Alert
      className={classes}
      type={type}
      role={noticeRole(type, role)}
      showIcon={showIcon}
      title={title ?? description}
      description={title !== undefined ? description : undefined}
      action={action}
    />
  );
}
