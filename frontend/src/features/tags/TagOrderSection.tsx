// The tag manager's order section: the visible tags in display order, moved by dragging or with
// Alt+Arrow Up/Down, each move announced; saving writes the full stored order.
import { App as AntApp, Button } from "antd";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Translator } from "../../i18n/catalogue";
import { moveItem, storedOrderAfter, visibleOrder } from "./tagOrderRules";
import { tagDisplayName } from "../../record-tags/tagRules";
import { useTagStore, requestTags } from "../../record-tags/tagStore";
import { saveSettings, useSettings } from "../../app-settings";
import { useFailureMessages } from "../../feedback/failureNotice";

export function TagOrderSection({ t }: { t: Translator }) {
  const store = useTagStore();
  const { settings } = useSettings();
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const stored = useMemo(() => (settings.tag_display_order as string[] | undefined) ?? [], [settings.tag_display_order]);
  const hidden = useMemo(() => (settings.hidden_tag_ids as string[] | undefined) ?? [], [settings.hidden_tag_ids]);
  const saved = useMemo(() => visibleOrder(stored, store.tags, hidden), [stored, store.tags, hidden]);
  const [draft, setDraft] = useState<string[] | null>(null);
  const [announcement, setAnnouncement] = useState("");
  const [saving, setSaving] = useState(false);
  const dragged = useRef<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const order = draft ?? saved;

  useEffect(() => requestTags(), []);

  const move = (from: number, step: number, focus: boolean) => {
    const next = moveItem(order, from, step);
    if (next.join("\n") === order.join("\n")) return;
    setDraft(next);
    const to = from + step;
    setAnnouncement(t("tag_order_position", to + 1, tagDisplayName(next[to], store.byId, t)));
    if (focus) requestAnimationFrame(() => list.current?.querySelectorAll<HTMLElement>("[data-order-id]")[to]?.focus());
  };

  const onKey = (event: KeyboardEvent<HTMLLIElement>, at: number) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    move(at, event.key === "ArrowUp" ? -1 : 1, true);
  };

  const save = async () => {
    if (!draft) return;
    setSaving(true);
    const ok = await saveSettings({ tag_display_order: storedOrderAfter(stored, store.tags, draft) });
    setSaving(false);
    if (ok) {
      setDraft(null);
      message.success(t("tag_order_saved"));
    } else failures.error("tag_order_save_failed");
  };

  return (
    <div className="tag-order">
      <p className="tag-order-hint">{t("tag_order_keyboard_hint")}</p>
      {order.length === 0 && <div className="tag-manager-empty">{t("tag_order_empty")}</div>}
      <ol className="tag-order-list" ref={list}>
        {order.map((id, at) => (
          <li
            key={id}
            className="tag-order-item"
            data-order-id={id}
            tabIndex={0}
            draggable
            onKeyDown={(event) => onKey(event, at)}
            onDragStart={() => (dragged.current = at)}
            onDragOver={(event) => event.preventDefault()}
            onDrop={() => {
              if (dragged.current !== null) move(dragged.current, at - dragged.current, false);
              dragged.current = null;
            }}
          >
            <span className="tag-order-rank">{at + 1}</span>
            {tagDisplayName(id, store.byId, t)}
          </li>
        ))}
      </ol>
      <div className="tag-order-actions">
        <Button type="primary" className="tag-order-save" disabled={!draft} loading={saving} onClick={() => void save()}>
          {t("save")}
        </Button>
        <Button disabled={!draft} onClick={() => setDraft(null)}>
          {t("cancel")}
        </Button>
      </div>
      <div className="tag-order-live" aria-live="polite">
        {announcement}
      </div>
    </div>
  );
}
