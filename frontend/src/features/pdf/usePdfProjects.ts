// The saved projects: the list (without those deleted meanwhile), importing a PDF by its typed
// path or the open dialog, and reopening one.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { choosePdfFile, pdfListProjects, pdfLoadProject, pdfOpen, type PdfProject, type PdfProjectListItem } from "./api";
import { openFailure } from "./pdfRules";

export function usePdfProjects(options: {
  t: Translator;
  show: (project: PdfProject) => void;
  busy: string | null;
  setBusy: (busy: string | null) => void;
  /** Unsaved page text: reopening waits for it. */
  dirty: boolean;
}) {
  const { t, show, busy, setBusy, dirty } = options;
  const [projects, setProjects] = useState<PdfProjectListItem[]>([]);
  const [path, setPath] = useState("");
  const deleted = useRef(new Set<string>());

  const refreshList = useCallback(() => {
    pdfListProjects()
      .then((list) => setProjects(list.filter((p) => !deleted.current.has(`${p.storage_revision}:${p.project_id}`))))
      .catch((error) => {
        console.error("pdf_list_projects failed", error);
        toast({ kind: "error", text: t("pdf_projects_load_failed"), action: { label: t("retry"), run: () => refreshList() } });
      });
  }, [t]);
  useEffect(refreshList, [refreshList]);

  const importPdf = async () => {
    if (busy) return;
    let chosen = path.trim();
    // Without a typed path the open dialog asks for the file.
    if (!chosen) {
      try {
        chosen = (await choosePdfFile(t("pdf_import"))) ?? "";
      } catch (error) {
        return toast({ kind: "error", text: t("pdf_open_failed", errorText(error)) });
      }
      if (!chosen) return;
    }
    setBusy("open");
    try {
      show(await pdfOpen({ path: chosen }));
      refreshList();
    } catch (error) {
      const failure = openFailure(errorText(error));
      const key = failure.kind === "password" ? "pdf_open_password_required" : failure.kind === "format" ? "pdf_open_invalid_format" : "pdf_open_failed";
      toast({ kind: "error", text: failure.kind === "other" ? t(key, failure.detail) : t(key) });
    } finally {
      setBusy(null);
    }
  };

  const reopen = async (id: string) => {
    if (busy || dirty) return toast({ kind: "warning", text: t("pdf_project_busy") });
    try {
      show(await pdfLoadProject({ projectId: id }));
    } catch (error) {
      toast({ kind: "error", text: t("pdf_open_failed", openFailure(errorText(error)).detail) });
    }
  };

  /** Keeps a deleted project out of the list even when a list read started before the deletion answers later. */
  const forget = (entry: PdfProjectListItem) => deleted.current.add(`${entry.storage_revision}:${entry.project_id}`);

  return { projects, refreshList, path, setPath, importPdf, reopen, forget };
}
