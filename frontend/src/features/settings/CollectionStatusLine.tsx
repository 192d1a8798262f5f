// The input panes' compact line about automatic collection: its state, what of this pane's
// content types it leaves out, a way to its settings and a help popover on adding by hand. It
// hides while collection watches every type the pane shows.
import { Button } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { requestSettings } from "../../feedback/settingsRequest";
import { shownCollection, useCollectionStatus } from "./collectionStatus";
import { Help } from "./layout";
import { displayShortcut } from "./shortcutText";
import { useSettings } from "../../app-settings";

export type CollectedKind = "text" | "images" | "files";
const LABEL: Record<CollectedKind, MessageKey> = {
  text: "clipboard_collection_text",
  images: "clipboard_collection_images",
  files: "clipboard_collection_files",
};

export function CollectionStatusLine(props: { t: Translator; kinds: CollectedKind[] }) {
  const { t } = props;
  const { settings, loaded } = useSettings();
  const store = useCollectionStatus();
  if (!loaded) return null;
  const shown = shownCollection(store, settings, store.status === null && !store.unavailable && store.checking);
  const missing = props.kinds.filter((kind) => settings[`clipboard_collection_${kind}`] !== true);
  if (shown.state === "watching" && missing.length === 0) return null;
  const detail =
    shown.state === "watching" ? t("clipboard_collection_line_missing", missing.map((k) => t(LABEL[k])).join(t("list_separator"))) : t(shown.detail);
  const shortcut = (enabled: unknown, value: unknown) => (enabled === true && value ? displayShortcut(String(value)) : t("shortcut_inline_unassigned"));
  const help = (
    <>
      <p>{t("clipboard_collection_line_help_auto")}</p>
      <p>{t("clipboard_collection_line_help_manual", shortcut(settings.text_paste_shortcut_enabled, settings.text_paste_shortcut),
        shortcut(settings.path_ref_shortcut_enabled, settings.path_ref_shortcut))}</p>
    </>
  );
  return (
    <div className={`collection-status-line state-${shown.state}`} data-collection-line={shown.state} role="status">
      <span className="collection-status-label">{t(shown.label)}</span>
      <span className="collection-status-detail">{detail.replace(/\*\*/g, "")}</span>
      <Help title={t("clipboard_collection_auto_title")} text={help} />
      <Button size="small" type="link" onClick={() => requestSettings({ tab: "paste", collection: true })}>{t("settings_shortcut_collection_settings")}</Button>
    </div>
  );
}
