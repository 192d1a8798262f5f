// Error boundary around each lazily loaded panel: a failed download offers a page reload,
// any other render error a retry in place. Either way the window stays usable.
import { Alert, Button, Modal } from "antd";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportFrontendError } from "../boot/errors";
import type { Translator } from "../i18n/catalogue";

const CHUNK_FAILURE = /ChunkLoadError|Loading chunk|Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Unable to preload CSS/;

/** Whether unfinished work would be lost by a reload; the quit-risk registry plugs in here. */
export let hasUnsavedWork: () => boolean = () => false;
export function setUnsavedWorkProbe(probe: () => boolean): void {
  hasUnsavedWork = probe;
}

export function isChunkLoadFailure(error: unknown): boolean {
  let text = "";
  try {
    text = typeof error === "string" ? error : `${(error as { name?: unknown })?.name ?? ""} ${(error as { message?: unknown })?.message ?? ""}`;
  } catch {
    text = "";
  }
  return CHUNK_FAILURE.test(text);
}

export class LazyPanelBoundary extends Component<{ t: Translator; children: ReactNode }, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    reportFrontendError("frontend_render", error);
  }

  private reload = () => {
    if (!hasUnsavedWork()) {
      window.location.reload();
      return;
    }
    Modal.confirm({ content: this.props.t("reload_unsaved_work"), onOk: () => window.location.reload() });
  };

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { t } = this.props;
    const chunk = isChunkLoadFailure(this.state.error);
    return (
      <Alert
        className="lazy-panel-error"
        type="error"
        showIcon
        title={chunk ? t("lazy_load_failed") : t("panel_render_failed")}
        action={
          <Button size="small" onClick={chunk ? this.reload : () => this.setState({ error: null, failed: false })}>
            {t("retry")}
          </Button>
        }
      />
    );
  }
}
