// The project manager: search projects by title or source path and delete one after a
// confirmation naming it. A project can't go while the workspace is busy.
import { useState } from "react";
import { Button, Input, List, Modal, Tag } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import { toast } from "../../feedback/toast";
import { pdfDeleteProject, type PdfProjectListItem } from "./api";
import { projectLabel } from "./pdfRules";
import { ErrorCodes, hasErrorCode } from "../../ipc";

export function matchesProject(p: PdfProjectListItem, query: string): boolean {
  const q = query.trim().toLowerCase();
  return !q || (p.title ?? "").toLowerCase().includes(q) || p.source_path.toLowerCase().includes(q);
}

interface Props {
  t: Translator;
  open: boolean;
  projects: PdfProjectListItem[];
  currentId: string;
  busy: boolean;
  onClose: () => void;
  onDeleted: (entry: PdfProjectListItem) => void;
  onRefresh: () => void;
}

export function PdfProjectManager({ t, open, projects, currentId, busy, onClose, onDeleted, onRefresh }: Props) {
  const [query, setQuery] = useState("");
  const [doomed, setDoomed] = useState<PdfProjectListItem | null>(null);
  const [deleting, setDeleting] = useState(false);

  const storageChanged = () =>
    toast({ kind: "error", text: t("pdf_project_storage_changed"), action: { label: t("pdf_projects_refresh"), run: onRefresh } });

  const remove = async (entry: PdfProjectListItem) => {
    if (busy) return toast({ kind: "error", text: t("pdf_project_busy") });
    if (!Number.isSafeInteger(entry.storage_revision)) return storageChanged();
    setDeleting(true);
    try {
      const answer = await pdfDeleteProject({ projectId: entry.project_id, storageRevision: entry.storage_revision });
      if (!answer.deleted) throw new Error("not deleted");
      setDoomed(null);
      onDeleted(entry);
    } catch (error) {
      const text = errorText(error);
      console.error("pdf_delete_project failed", error);
      if (hasErrorCode(text, ErrorCodes.PDF_PROJECT_STORAGE_CHANGED)) storageChanged();
      else toast({ kind: "error", text: t("pdf_project_delete_failed") });
    } finally {
      setDeleting(false);
    }
  };

  const shown = projects.filter((p) => matchesProject(p, query));
  return (
    <>
      <Modal className="pdf-manager" width={640} open={open} title={t("pdf_manage_projects")} footer={null} onCancel={onClose}>
        <Input.Search className="pdf-manager-search" allowClear placeholder={t("pdf_projects_search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        <List
          size="small"
          locale={{ emptyText: t(projects.length ? "pdf_projects_no_match" : "pdf_no_recent") }}
          dataSource={shown}
          renderItem={(p) => (
            <List.Item
              className="pdf-manager-item"
              data-project={p.project_id}
              actions={[<Button key="d" size="small" danger className="pdf-manager-delete" onClick={() => setDoomed(p)}>{t("pdf_project_delete")}</Button>]}
            >
              <List.Item.Meta
                title={<>{projectLabel(p)} {p.project_id === currentId && <Tag color="blue">{t("pdf_project_current")}</Tag>}</>}
                description={<>{t("pdf_project_details", p.page_count.toLocaleString(), new Date(p.created_at).toLocaleString())}<br />{p.source_path}</>}
              />
            </List.Item>
          )}
        />
      </Modal>
      <Modal
        className="pdf-delete-confirm"
        open={doomed !== null}
        title={t("pdf_project_delete_title")}
        okText={t("pdf_project_delete")}
        okButtonProps={{ danger: true, loading: deleting, className: "pdf-delete-ok" }}
        onOk={() => doomed && void remove(doomed)}
        onCancel={() => setDoomed(null)}
      >
        {doomed && (
          <>
            <p className="pdf-delete-named">{t("pdf_project_delete_named", doomed.title || doomed.source_path.split(/[\\/]/).pop(), doomed.page_count.toLocaleString())}</p>
            <p>{t("pdf_project_delete_consequences")}</p>
          </>
        )}
      </Modal>
    </>
  );
}
