// The label of each workspace option, for the navigation bar and the settings that list them.
import type { MessageKey } from "../i18n/catalogue";
import type { NavOption } from "./workspaceOrder";

export const OPTION_LABELS: Record<NavOption, MessageKey> = {
  content: "tab_content",
  image: "tab_image",
  paste: "tab_paste",
  path: "tab_path",
  transfer: "lan_live_tab",
  ai: "tab_ai_assistant",
};
