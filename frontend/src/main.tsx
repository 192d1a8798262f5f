// Boot of every window: language, error reporting, then the view its label selects.
import { StrictMode, useEffect, useLayoutEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { installDevtoolsKeyGuard, installGlobalErrorReporting, reportFrontendError } from "./boot/errors";
import { installTooltipGuard } from "./boot/tooltipGuard";
import { DEFAULT_LANGUAGE, LANGUAGES, loadLanguageTable, registry, resolveLanguage, type Language } from "./i18n/catalogue";
import { applyDocumentLanguage, documentLanguage } from "./i18n/document";
import { rememberedLanguage } from "./i18n/shownLanguage";
import "./appearance/tokens.css";
import "./appearance/page.css";
import "./features/capture-windows/capture-windows.css";
import "./features/main-window/main-window-failure.css";
import { roleAttributes, usesDarkProvider, windowRole, type WindowRole } from "./boot/roles";
import { ipc, readWindowLabel } from "./ipc";
import { loadComponentStyles } from "./appearance/componentStyles";
import { readSettingsEarly } from "./app-settings/earlyRead";
import { dropFirstImagePage, startFirstImagePage } from "./features/history/firstPage";
import { queryActiveHistoryCommand } from "./features/history/early/api";
import { linkKeptStyles } from "./features/history/keptScreen";
import type { EarlyScreen } from "./features/history/earlyScreen";

const SETTINGS_WAIT_MS = 300;
// How long the first render waits for the image list's first page once the settings are in:
// with it the rows come in that render, not in a second one after it.
const FIRST_PAGE_WAIT_MS = 200;
// On a first start no language is remembered: the settings' own is waited for longer, so the
// window does not open in another language and change a moment later.
const FIRST_START_SETTINGS_WAIT_MS = 5000;

// Set once the window's first render is committed (its effects have run).
let firstCommitDone = false;
// The main window's first screen drawn before its first render (null when none was), and the
// module that keeps the frame of that render for the next start under `key`.
let firstScreen: { key: string; early: EarlyScreen | null; screens: typeof import("./features/history/earlyScreen") } | null = null;

/** Calls `onShown` before the first commit is painted, `onCommit` once its effects have run. */
function FirstCommit(props: { onShown: () => void; onCommit: () => void; children: ReactNode }) {
  const { onShown, onCommit } = props;
  useLayoutEffect(() => onShown(), [onShown]);
  useEffect(() => onCommit(), [onCommit]);
  return props.children;
}

/** After the first commit: whether the early screen drew what the render did, and the frame kept. */
function settleFirstScreen(): void {
  if (!firstScreen) return;
  const { key, early, screens } = firstScreen;
  firstScreen = null;
  if (early && !screens.sameRows(early.rows, document)) performance.mark("tessmark:early-rows-differed");
  if (screens.keepFirstScreen(document, key) && early) performance.mark("tessmark:early-frame-differed");
}

/**
 * Loads the table of `wanted` (else of any language) before the first view; false when none
 * loads. The other language's table loads when a view asks for it.
 */
async function loadFirstTable(wanted: Promise<Language>): Promise<boolean> {
  const first = await wanted;
  for (const language of [first, ...LANGUAGES.filter((other) => other !== first)]) {
    try {
      await loadLanguageTable(language);
      applyDocumentLanguage(document, language);
      return true;
    } catch (error) {
      reportFrontendError("frontend_render", error);
    }
  }
  return false;
}

/** The window's failure in the registry's own words, which need no table. */
function failedWindow(): ReactNode {
  const texts = registry.languages[documentLanguage(document)].nativeMessages;
  return (
    <main className="main-window-failure" role="alert">
      <p>{texts.main_window_failed}</p>
      <button onClick={() => window.location.reload()}>{texts.reload_interface}</button>
    </main>
  );
}

async function renderRole(role: WindowRole, label: string, remembered: Language, languageKnown: boolean): Promise<ReactNode> {
  if (role === "main") {
    const settingsWaitMs = languageKnown ? SETTINGS_WAIT_MS : FIRST_START_SETTINGS_WAIT_MS;
    // Sent before any module loads: the answers come while the store's and the view's code load,
    // and the settings as the store will hold them are known from them alone.
    const earlySettings = readSettingsEarly();
    // A frame kept by this build means the last start opened on the image history: its first page
    // is asked for now, beside the settings (dropped if they open elsewhere), and the frame's
    // stylesheets are linked so the early screen does not wait for the view's modules.
    const kept = linkKeptStyles(document);
    const earlyPage = kept.kept ? startFirstImagePage(queryActiveHistoryCommand()) : null;
    // The early screen's code is small and asked for first, ahead of the view's large modules.
    const screensLoaded = import("./features/history/earlyScreen");
    const preferencesRead = import("./workspace-preferences/contentPreferences").then((prefs) => prefs.loadContentPreferences()).catch(() => false);
    // The settings are read while the view's code loads, so the first render already has the
    // user's theme and language and the whole window is not drawn a second time when they arrive.
    const settingsStore = import("./app-settings");
    const settingsRead = settingsStore.then((store) => store.loadSettingsOnce()).catch(() => false);
    // The remembered language's table loads beside the settings; the settings' language wins.
    void loadLanguageTable(remembered).catch(() => undefined);
    const settingsLanguage = earlySettings.then((settings) => (settings ? resolveLanguage(settings.language) : remembered));
    const tableLoaded = loadFirstTable(
      Promise.race([settingsLanguage, new Promise<Language>((resolve) => setTimeout(() => resolve(remembered), settingsWaitMs))]),
    );
    // The image list's first page is asked for once the settings say the window opens on it.
    const firstPage = import("./features/history/startPage")
      .then((start) => start.askFirstImagePageIfShown(settingsRead, () => firstCommitDone))
      .catch(() => undefined);
    const failureLoaded = import("./features/main-window/MainWindowFailure");
    const mainLoaded = import("./features/main-window/App");
    // Taken below, after the early screen: a failure is reported there, not as unhandled.
    failureLoaded.catch(() => undefined);
    mainLoaded.catch(() => undefined);
    const [, table, screens] = await Promise.allSettled([
      loadComponentStyles(document),
      tableLoaded,
      screensLoaded,
      kept.linked,
    ]);
    const tableIn = table.status === "fulfilled" && table.value;
    // A slow answer does not hold the window back: it then renders as before and updates.
    const settings = await Promise.race([earlySettings, new Promise<null>((resolve) => setTimeout(() => resolve(null), settingsWaitMs))]);
    // The first screen depends on the content preferences too (startPage.ts waits for them).
    await Promise.race([Promise.all([earlyPage, preferencesRead]), new Promise((resolve) => setTimeout(resolve, FIRST_PAGE_WAIT_MS))]);
    // With the first page in, its rows are drawn now in the frame the last start's first render
    // drew, while the view's modules load and render.
    if (screens.status === "fulfilled" && settings) {
      const key = screens.value.firstScreenKey(document, settings);
      const early = earlyPage && tableIn ? screens.value.drawEarlyScreen(document, key, settings) : null;
      if (early) performance.mark("tessmark:early-screen");
      firstScreen = { key, early, screens: screens.value };
    }
    const [failure, main] = await Promise.allSettled([failureLoaded, mainLoaded]);
    const settingsCame = await Promise.race([
      settingsRead.then(() => true),
      new Promise<boolean>((resolve) => setTimeout(() => resolve(false), settingsWaitMs)),
    ]);
    if (settingsCame) await Promise.race([firstPage, new Promise((resolve) => setTimeout(resolve, FIRST_PAGE_WAIT_MS))]);
    if (failure.status === "rejected" || !tableIn) {
      if (failure.status === "rejected") reportFrontendError("frontend_render", failure.reason);
      return failedWindow();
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
  const [view, table] = await Promise.all([import("./features/capture-windows/CaptureWindow"), loadFirstTable(Promise.resolve(remembered))]);
  if (!table) return failedWindow();
  const { CaptureWindow } = view;
  const captureView = <CaptureWindow role={role} label={label} initialRole={role === "scroll-capture-frame" ? "frame" : undefined} />;
  if (!usesDarkProvider(role)) return captureView;
  const { DarkProvider } = await import("./features/capture-windows/DarkProvider");
  return <DarkProvider>{captureView}</DarkProvider>;
}

async function boot(): Promise<void> {
  // The language this window showed last: its table is the one loaded first.
  const known = rememberedLanguage();
  const remembered = known ?? DEFAULT_LANGUAGE;
  applyDocumentLanguage(document, remembered);
  installGlobalErrorReporting(window);
  installDevtoolsKeyGuard(document);
  installTooltipGuard();
  const label = readWindowLabel(window);
  const role = windowRole(label);
  for (const [name, value] of Object.entries(roleAttributes(label, role))) {
    document.documentElement.setAttribute(name, value);
  }
  const root = createRoot(document.getElementById("root")!);
  const view = await renderRole(role, label, remembered, known !== null);
  // The early screen is painted before the render holds the thread.
  if (firstScreen?.early) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  // The render runs after the next frame has begun, so the frame alone would come before it.
  await new Promise<void>((resolve) =>
    root.render(
      <StrictMode>
        <FirstCommit
          onShown={() => firstScreen?.early?.remove()}
          onCommit={() => {
            performance.mark("tessmark:first-commit");
            settleFirstScreen();
            resolve();
          }}
        >
          {view}
        </FirstCommit>
      </StrictMode>,
    ),
  );
  firstCommitDone = true;
  // Events held back by the shell flow once the view has had its first render; an early page
  // its list did not take is dropped then.
  dropFirstImagePage();
  await ipc().ready(role);
}

void boot();
