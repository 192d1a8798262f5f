// Which of the workspace's dialogs is open: the project manager or the export.
import { useState } from "react";

export function usePdfDialogs() {
  const [managing, setManaging] = useState(false);
  const [exporting, setExporting] = useState(false);
  return {
    managing, exporting,
    openManager: () => setManaging(true), closeManager: () => setManaging(false),
    openExport: () => setExporting(true), closeExport: () => setExporting(false),
  };
}
