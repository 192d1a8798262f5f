// Boot of every window: language, error reporting, then the view its label selects.
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { installDevtoolsKeyGuard, installGlobalErrorReporting, reportFrontendError } from "./boot/errors";
import { installTooltipGuard } from "./boot/tooltipGuard";
import { registry } from "./i18n/catalogue";
import { applyDocumentLanguage, documentLanguage } from "./i18n/document";
import "./appearance/tokens.css";
import "./appearance/page.css";
import "./features/capture-windows/capture-windows.css";
import "./features/main-window/main-window-failure.css";
import { roleAttributes, usesDarkProvider, windowRole, type WindowRole } from "./boot/roles";
import { ipc, readWindowLabel } from "./ipc";
import { loadComponentStyles } from "./appearance/componentStyles";
import { askFirstImagePage, dropFirstImagePage } from "./features/history/api";

const SETTINGS_WAIT_MS = 300;

async function renderRole(role: WindowRole, label: string): Promise<ReactNode> {
  if (role === "main") {
    // The settings are read while the view's code loads, so the first render already has the
    // user's theme and language and the whole window is not drawn a second time when they arrive.
    askFirstImagePage();
    const settingsRead = import("./app-settings").then((store) => store.loadSettingsOnce()).catch(() => false);
    const [failure, main] = await Promise.allSettled([
      import("./features/main-window/MainWindowFailure"),
      import("./features/main-window/App"),
      loadComponentStyles(document),
    ]);
    // A slow answer does not hold the window back: it then renders as before and updates.
    await Promise.race([settingsRead, new Promise((resolve) => setTimeout(resolve, SETTINGS_WAIT_MS))]);
    if (failure.status === "rejected") {
      reportFrontendError("frontend_render", failure.reason);
      const texts = registry.languages[documentLanguage(document)].nativeMessages;
      return (
        <main className="main-window-failure" role="alert">
          <p>{texts.main_window_failed}</p>
          <button onClick={() => window.location.reload()}>{texts.reload_interface}</button>
        </main>
      );
    }
    if (main.status === "rejected") {
      reportFrontendError("frontend_render", main.reason);
      return <failure.value.MainWindowFailure />;
    }
    const { MainWindowBoundary } = failure.value;
    return (
      <MainWindowBoundary>
        <main.value.App />
      </MainWindowBoundary>
    );
  }
  const { CaptureWindow } = await import("./features/capture-windows/CaptureWindow");
  const view = <CaptureWindow role={role} label={label} initialRole={role === "scroll-capture-frame" ? "frame" : undefined} />;
  if (!usesDarkProvider(role)) return view;
  const { DarkProvider } = await import("./features/capture-windows/DarkProvider");
  return <DarkProvider>{view}</DarkProvider>;
}

async function boot(): Promise<void> {
  applyDocumentLanguage(document, "zh_CN");
  installGlobalErrorReporting(window);
  installDevtoolsKeyGuard(document);
  installTooltipGuard();
  const label = readWindowLabel(window);
  const role = windowRole(label);
  for (const [name, value] of Object.entries(roleAttributes(label, role))) {
    document.documentElement.setAttribute(name, value);
  }
  const root = createRoot(document.getElementById("root")!);
  root.render(<StrictMode>{await renderRole(role, label)}</StrictMode>);
  // Events held back by the shell flow once the view has had its first render.
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await ipc().ready(role);
  dropFirstImagePage();
}

void boot();
