// The unused-files list: search and type filter, pages by cursor, a preview of the focused file,
// deletion of the chosen files after a confirmation, and the skipped entries, whose missing
// files can be cleared from the store.
import { Alert, Button, Checkbox, Empty, Input, List, Modal, Select, Space, Tag, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import {
  clearMissingCleanupEntries,
  deleteCleanupFiles,
  previewCleanupFile,
  queryCleanupFiles,
  type CleanupItem,
  type CleanupPage,
  type CleanupSkipped,
} from "./api";
import { formatBytes } from "./format";
import type { TaskPanelProps } from "./panelProps";
import { ErrorCodes, hasErrorCode } from "../../ipc";

const MAX_SELECTED = 1000;
type Preview = { id: number; text: string | null; imageUrl: string | null; truncated: boolean } | { id: number; error: string };

function failureKey(message: string) {
  if (hasErrorCode(message, ErrorCodes.CLEANUP_FILE_CHANGED)) return "cleanup_file_changed" as const;
  if (hasErrorCode(message, ErrorCodes.CLEANUP_FILE_IN_USE)) return "cleanup_file_in_use" as const;
  return "cleanup_file_failed" as const;
}
function previewErrorKey(message: string) {
  if (hasErrorCode(message, ErrorCodes.CLEANUP_FILE_CHANGED)) return "cleanup_preview_changed" as const;
  if (hasErrorCode(message, ErrorCodes.CLEANUP_FILE_IN_USE)) return "cleanup_file_in_use" as const;
  if (hasErrorCode(message, ErrorCodes.CLEANUP_PREVIEW_UNSUPPORTED)) return "cleanup_preview_unsupported" as const;
  return "cleanup_preview_failed" as const;
}
const SKIPPED_KEYS = {
  missing: "cleanup_skipped_missing",
  changed: "cleanup_skipped_changed",
  unreadable: "cleanup_skipped_unreadable",
  identity_missing: "cleanup_skipped_identity_missing",
  unsafe: "cleanup_skipped_unsafe",
} as const;

// A file's kind as the type filter names it.
const KIND_LABELS: Partial<Record<string, "cleanup_type_image" | "cleanup_type_text" | "cleanup_type_file">> = {
  image: "cleanup_type_image", text: "cleanup_type_text", file: "cleanup_type_file",
};

export function CleanupPanel({ t, busy, begin, end }: TaskPanelProps) {
  const [search, setSearch] = useState("");
  const [kind, setKind] = useState("all");
  const [page, setPage] = useState<CleanupPage | null>(null);
  const [items, setItems] = useState<CleanupItem[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Map<number, string>>(new Map());
  const [preview, setPreview] = useState<Preview | null>(null);
  const [notice, setNotice] = useState<{ type: "success" | "warning" | "error"; text: string; details?: string[] } | null>(null);

  const load = useCallback(
    async (cursor: number | null) => {
      setLoadError(null);
      try {
        const next = await queryCleanupFiles({ query: { search, kind, cursor, limit: 100 } });
        setPage(next);
        setItems((prev) => {
          const merged = cursor === null ? next.items : [...prev, ...next.items.filter((i) => !prev.some((p) => p.id === i.id))];
          // A reload keeps only selections whose token still matches.
          setSelected((sel) => new Map([...sel].filter(([id, token]) => merged.some((i) => i.id === id && i.token === token))));
          return merged;
        });
      } catch (e) {
        setLoadError(errorText(e));
      }
    },
    [search, kind],
  );
  useEffect(() => {
    const timer = setTimeout(() => void load(null), 180);
    return () => clearTimeout(timer);
  }, [load]);

  const toggle = (item: CleanupItem, on: boolean) =>
    setSelected((sel) => {
      const next = new Map(sel);
      if (on && next.size < MAX_SELECTED) next.set(item.id, item.token);
      if (!on) next.delete(item.id);
      return next;
    });
  const showPreview = (item: CleanupItem) => {
    setPreview(null);
    previewCleanupFile({ selection: { id: item.id, token: item.token } })
      .then((p) => setPreview({ id: item.id, text: p.text, imageUrl: p.imageUrl, truncated: p.truncated }))
      .catch((e) => setPreview({ id: item.id, error: t(previewErrorKey(errorText(e))) }));
  };
  const remove = () => {
    const selections = [...selected].map(([id, token]) => ({ id, token }));
    const bytes = items.filter((i) => selected.has(i.id)).reduce((s, i) => s + i.size, 0);
    Modal.confirm({
      title: t("cleanup_confirm", selections.length),
      content: `${formatBytes(bytes)} · ${t("cleanup_confirm_hint")}`,
      okButtonProps: { danger: true, "data-cleanup-confirm": "1" },
      onOk: async () => {
        if (!begin()) return;
        try {
          const r = await deleteCleanupFiles({ selections });
          setNotice(
            r.failures.length === 0
              ? { type: "success", text: `${t("cleanup_done")}: ${r.deletedIds.length} · ${formatBytes(r.deletedBytes)}` }
              : {
                  type: "warning",
                  text: `${t("cleanup_partial")}: ${r.failures.length}`,
                  details: r.failures.map((f) => `${items.find((i) => i.id === f.id)?.name ?? f.id}: ${t(failureKey(f.message))}`),
                },
          );
          setSelected(new Map());
        } catch (e) {
          setNotice({ type: "error", text: errorText(e) });
        } finally {
          end();
          void load(null);
        }
      },
    });
  };
  const clearMissing = (entry: CleanupSkipped) => {
    Modal.confirm({
      title: t("cleanup_clear_missing"),
      content: t("cleanup_clear_missing_confirm"),
      okButtonProps: { "data-cleanup-clear-confirm": "1" },
      onOk: async () => {
        if (!begin("data_task_cleanup_missing_running")) return;
        try {
          const r = await clearMissingCleanupEntries({ selections: [{ id: entry.id, token: entry.token ?? "" }] });
          setNotice(
            r.failures.length === 0
              ? { type: "success", text: `${t("cleanup_clear_missing_done")}: ${r.clearedIds.length}` }
              : { type: "warning", text: t(/ENTRY_CHANGED|ENTRY_IN_USE|FILE_PRESENT/.test(r.failures[0].message) ? "cleanup_clear_missing_changed" : "cleanup_clear_missing_failed") },
          );
        } catch (e) {
          setNotice({ type: "error", text: errorText(e) });
        } finally {
          end();
          void load(null);
        }
      },
    });
  };

  const filtered = search.trim() !== "" || kind !== "all";
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-data-panel="cleanup">
      <Typography.Title level={5}>{t("cleanup_title")}</Typography.Title>
      {page ? (
        <Typography.Text data-cleanup-summary>
          {t(filtered ? "cleanup_matching_files" : "cleanup_available_files")}: {page.total} · {t(filtered ? "cleanup_matching_size" : "cleanup_available_size")}:{" "}
          {formatBytes(page.totalBytes)}
        </Typography.Text>
      ) : null}
      <Space wrap>
        <Input.Search placeholder={t("cleanup_search")} value={search} onChange={(e) => setSearch(e.target.value)} allowClear data-cleanup-search />
        <Select
          value={kind}
          onChange={setKind}
          style={{ width: 140 }}
          options={(["all", "image", "text", "file"] as const).map((k) => ({ value: k, label: t(`cleanup_type_${k}`) }))}
        />
        <Button onClick={() => void load(null)}>{t("refresh")}</Button>
        <Button onClick={() => setSelected(new Map(items.slice(0, MAX_SELECTED).map((i) => [i.id, i.token])))} disabled={items.length === 0}>
          {t("cleanup_select_loaded")}
        </Button>
        <Button danger disabled={busy || selected.size === 0} onClick={remove} data-cleanup-delete>
          {t("cleanup_delete_selected")} ({selected.size})
        </Button>
      </Space>
      {loadError ? <Alert type="error" message={t("cleanup_load_failed")} description={loadError} /> : null}
      {notice ? (
        <Alert type={notice.type} message={notice.text} description={notice.details?.join("\n")} data-cleanup-notice closable onClose={() => setNotice(null)} />
      ) : null}
      {items.length === 0 && page ? <Empty description={t("cleanup_empty")} /> : null}
      {items.length > 0 && <List
        size="small"
        dataSource={items}
        renderItem={(item) => (
          <List.Item data-cleanup-item={item.id} onClick={() => showPreview(item)} style={{ cursor: "pointer" }}>
            <Checkbox checked={selected.has(item.id)} onClick={(e) => e.stopPropagation()} onChange={(e) => toggle(item, e.target.checked)} />
            <Space direction="vertical" size={0} style={{ flex: 1, marginLeft: 8 }}>
              <Typography.Text strong>{item.name}</Typography.Text>
              <Typography.Text type="secondary" ellipsis>
                {item.path}
              </Typography.Text>
            </Space>
            <Tag>{t(KIND_LABELS[item.kind] ?? "cleanup_type_file")}</Tag>
            <span>{formatBytes(item.size)}</span>
          </List.Item>
        )}
      />}
      {page?.nextCursor != null ? <Button onClick={() => void load(page.nextCursor)}>{t("content_load_more")}</Button> : null}
      {preview ? (
        <div data-cleanup-preview={preview.id}>
          {"error" in preview ? (
            <Alert type="warning" message={preview.error} />
          ) : preview.imageUrl ? (
            <img src={preview.imageUrl} alt="" style={{ maxWidth: "100%", maxHeight: 320 }} />
          ) : preview.text !== null ? (
            <>
              <pre style={{ maxHeight: 320, overflow: "auto", whiteSpace: "pre-wrap" }}>{preview.text}</pre>
              {preview.truncated ? <Typography.Text type="secondary">{t("cleanup_preview_truncated")}</Typography.Text> : null}
            </>
          ) : (
            <Typography.Text>{t("cleanup_preview_unsupported")}</Typography.Text>
          )}
        </div>
      ) : null}
      {page && page.skipped.length > 0 ? (
        <List
          size="small"
          header={`${t("cleanup_skipped_details")} (${page.skipped.length} / ${page.unavailable})`}
          dataSource={page.skipped}
          renderItem={(entry) => (
            <List.Item data-cleanup-skipped={entry.id}>
              <span style={{ flex: 1 }}>
                {entry.name ?? `#${entry.id}`} · {t(SKIPPED_KEYS[entry.reason] ?? "cleanup_skipped_unreadable")}
              </span>
              {entry.reason === "missing" && entry.clearBlockedReason === "linked" ? <Typography.Text type="secondary">{t("cleanup_clear_missing_linked")}</Typography.Text> : null}
              {entry.reason === "missing" && entry.token && !entry.clearBlockedReason ? (
                <Button size="small" disabled={busy} onClick={() => clearMissing(entry)} data-cleanup-clear={entry.id}>
                  {t("cleanup_clear_missing")}
                </Button>
              ) : null}
            </List.Item>
          )}
        />
      ) : null}
    </Space>
  );
}
