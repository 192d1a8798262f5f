// The capture and HUD windows' view: an empty page of the window's role, which the capture
// windows' own views fill.
import { useSyncExternalStore } from "react";
import type { WindowRole } from "../../boot/roles";
import { languageTablesLoaded, onLanguageTableLoaded } from "../../i18n/catalogue";
import { FrozenCaptureView } from "../frozen-capture";
import { RecordingHudView } from "../recording";
import { ScrollCaptureWindow } from "../scroll-capture";

export function CaptureWindow(props: { role: WindowRole; label: string; initialRole?: "frame" }) {
  // Drawn again when a language's table comes in after the window's context named it.
  useSyncExternalStore(onLanguageTableLoaded, languageTablesLoaded);
  if (props.role === "frozen-capture") return <FrozenCaptureView />;
  if (props.role === "recording-hud") return <RecordingHudView />;
  if (props.role.startsWith("scroll-capture-")) return <ScrollCaptureWindow label={props.label} />;
  return (
    <div
      className="capture-window"
      data-role={props.role}
      data-initial-role={props.initialRole}
      style={{ width: "100%", height: "100%", background: props.role === "scroll-capture-frame" ? "#1677ff" : undefined }}
    />
  );
}
