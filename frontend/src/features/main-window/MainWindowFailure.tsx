// What the main window shows when its view cannot be loaded or crashes while rendering:
// reload, open the log folder, or hide to the tray. Its language is the document's.
import { Alert, Button, ConfigProvider, Space } from "antd";
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { reportFrontendError } from "../../boot/errors";
import { errorText } from "../../feedback/failureNotice";
import { translator, type MessageKey } from "../../i18n/catalogue";
import { componentLocale, documentLanguage } from "../../i18n/document";
import { hideMainWindow, openLogFolder } from "./api";
import "./main-window-failure.css";

export function MainWindowFailure() {
  const language = documentLanguage(document);
  const t = translator(language);
  const [message, setMessage] = useState("");
  // A failed action replaces the description with what failed and the error's own text.
  const run = (action: () => Promise<unknown>, failed: MessageKey) => () =>
    void action().catch((error) => {
      reportFrontendError("frontend_error", error);
      setMessage(`${t(failed)} ${errorText(error)}`);
    });
  return (
    <ConfigProvider locale={componentLocale(language)}>
      <main className="main-window-failure">
        <Alert
          type="error"
          showIcon
          title={t("main_window_failed")}
          description={message || t("main_window_failed_hint")}
          action={
            <Space wrap>
              <Button data-action="reload" onClick={() => window.location.reload()}>
                {t("reload_interface")}
              </Button>
              <Button
                data-action="open-log-directory"
                onClick={run(openLogFolder, "diagnostics_open_folder_failed")}
              >
                {t("open_log_directory")}
              </Button>
              <Button
                data-action="hide-to-tray"
                onClick={run(hideMainWindow, "msg_window_hide_failed")}
              >
                {t("hide_to_tray")}
              </Button>
            </Space>
          }
        />
      </main>
    </ConfigProvider>
  );
}

/** Puts the failure view in place of a main view that threw while rendering; no retry in place. */
export class MainWindowBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    reportFrontendError("frontend_render", error);
  }

  render(): ReactNode {
    return this.state.failed ? <MainWindowFailure /> : this.props.children;
  }
}
