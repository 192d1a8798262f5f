// The record toolbar's customise dialog: every action with a drag handle and a "show" box; rows
// move by dragging (the list scrolls near its edges) or with Alt+Arrow keys on the handle.
// Save writes the kind's preference and closes; a failed save keeps the dialog open.
import { HolderOutlined } from "@ant-design/icons";
import { Alert, Button, Checkbox, Modal } from "antd";
import { useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { defaultLayout, moveAction, toolbarLayout, type ToolbarKind, type ToolbarLayout } from "./recordToolbar";
import { currentSettings, saveSettings } from "../../app-settings";

export const ACTION_LABELS: Record<string, MessageKey> = {
  pin: "record_toolbar_action_pin",
  tags: "record_toolbar_action_tags",
  "note-view": "record_note_view",
  "note-edit": "record_note_edit",
  favorite: "favorite_add",
  "copy-content": "copy_content",
  "copy-image": "copy_image_to_clipboard",
  "copy-path": "content_copy_paths",
  "reveal-file": "record_reveal_file",
  delete: "delete",
};

// The selection toolbar's own names; actions this window does not offer are not listed.
const SELECTION_LABELS: Record<string, MessageKey> = {
  "copy-content": "content_copy_mixed",
  "copy-text": "content_copy_text",
  "copy-path": "content_copy_paths",
  group: "content_group_draft_commit_create",
  tags: "tag_batch_title",
  recognize: "content_recognize_selected",
  delete: "delete",
  favorite: "content_favorite_selected",
  pin: "record_toolbar_action_pin",
  archive: "content_archive_selected",
  "choose-group": "image_group_choose_target",
};

const DRAG_TYPE = "application/x-tessmark-record-toolbar";
const EDGE_PX = 24;
const STEP_PX = 12;

export function ToolbarCustomizeDialog(props: { t: Translator; kind: ToolbarKind; onClose: () => void }) {
  const { t, kind } = props;
  const labels = kind === "selection" ? SELECTION_LABELS : ACTION_LABELS;
  const stored = toolbarLayout(currentSettings().record_toolbar_preferences, kind);
  const [layout, setLayout] = useState<ToolbarLayout>(stored);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const dragged = useRef<string | null>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const changed = JSON.stringify(layout) !== JSON.stringify(stored);

  const save = async () => {
    setSaving(true);
    setFailed(false);
    const all = (currentSettings().record_toolbar_preferences ?? {}) as Record<string, unknown>;
    const ok = await saveSettings({ record_toolbar_preferences: { ...all, [kind]: layout } });
    setSaving(false);
    if (ok) props.onClose();
    else setFailed(true);
  };

  const onHandleKey = (event: KeyboardEvent, key: string) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    setLayout((current) => moveAction(current, key, event.key === "ArrowUp" ? -1 : 1));
  };
  const onDragOver = (event: DragEvent, over: string) => {
    if (!event.dataTransfer.types.includes(DRAG_TYPE) || dragged.current === null) return;
    event.preventDefault();
    const list = listRef.current;
    if (list) {
      const box = list.getBoundingClientRect();
      if (event.clientY < box.top + EDGE_PX) list.scrollTop -= STEP_PX;
      else if (event.clientY > box.bottom - EDGE_PX) list.scrollTop += STEP_PX;
    }
    const from = layout.order.indexOf(dragged.current);
    const to = layout.order.indexOf(over);
    if (from >= 0 && to >= 0 && from !== to) setLayout((current) => moveAction(current, dragged.current!, to - from));
  };

  return (
    <Modal
      open
      width={440}
      title={t("record_toolbar_title")}
      onCancel={props.onClose}
      footer={[
        <Button key="reset" onClick={() => setLayout(defaultLayout(kind))}>
          {t("record_toolbar_reset")}
        </Button>,
        <Button key="cancel" onClick={props.onClose}>
          {t("cancel")}
        </Button>,
        <Button key="save" type="primary" disabled={!changed} loading={saving} onClick={() => void save()}>
          {t("save")}
        </Button>,
      ]}
    >
      <p className="record-toolbar-hint">{t(kind === "selection" ? "record_toolbar_selection_hint" : "record_toolbar_hint")}</p>
      {failed && <Alert type="error" showIcon title={t("settings_save_failed")} />}
      <ul className="record-toolbar-list" ref={listRef}>
        {layout.order.filter((key) => labels[key]).map((key) => (
          <li key={key} data-action={key} onDragOver={(event) => onDragOver(event, key)} onDrop={(event) => event.preventDefault()}>
            <span
              className="record-toolbar-handle"
              role="button"
              tabIndex={0}
              draggable
              aria-label={t("record_toolbar_drag")}
              onKeyDown={(event) => onHandleKey(event, key)}
              onDragStart={(event) => {
                dragged.current = key;
                event.dataTransfer.setData(DRAG_TYPE, key);
                event.dataTransfer.effectAllowed = "move";
              }}
              onDragEnd={() => (dragged.current = null)}
            >
              <HolderOutlined />
            </span>
            <span className="record-toolbar-label">{t(labels[key])}</span>
            <Checkbox
              checked={!layout.hidden.includes(key)}
              onChange={(event) =>
                setLayout((current) => ({
                  ...current,
                  hidden: event.target.checked ? current.hidden.filter((k) => k !== key) : [...current.hidden, key],
                }))
              }
            >
              {t("record_toolbar_show")}
            </Checkbox>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
