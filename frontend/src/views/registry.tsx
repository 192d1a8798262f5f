// The views that the main window's drawers, dialogs and panes open by name. Only the views of
// the first screen ship with the main window: the image workspace, the text draft it keeps
// mounted (with its path input) and the transfer dialog waiting for requests. The others are
// script modules of their own, fetched on first use, so the window draws without loading them.
// Every view sits inside the panel error boundary.
import { lazy, type ComponentType } from "react";
import ImageInputView from "../features/content-input/ImageInputView";
import PathInputView from "../features/content-input/PathInputView";
import TextPasteView from "../features/content-input/TextPasteView";
import TransferDialog from "../features/device-transfer/TransferDialog";
import ImageHistoryView from "../features/history/ImageHistoryView";
import { provideViews } from "./RegisteredView";
import type { ViewProps } from "./viewProps";
import "./views.css";

const VIEWS = {
  settings: lazy(() => import("../features/settings/SettingsView")),
  statistics: lazy(() => import("../features/statistics/StatisticsView")),
  favorites: lazy(() => import("../features/favorites/FavoritesView")),
  archive: lazy(() => import("../features/archive/ArchiveView")),
  "lan-sync": lazy(() => import("./LanSyncDrawer")),
  "pdf-workspace": lazy(() => import("../features/pdf/PdfWorkspaceView")),
  "ai-access": lazy(() => import("../features/ai-access/AiAccessView")),
  "tag-manager": lazy(() => import("../features/tags/TagManagerView")),
  support: lazy(() => import("../features/support/SupportView")),
  "ai-assistant": lazy(() => import("../features/ai-assistant/AiAssistantView")),
  "device-transfer": lazy(() => import("../features/device-transfer/DeviceTransferView")),
  "transfer-dialog": TransferDialog,
  "image-input": ImageInputView,
  "path-input": PathInputView,
  "text-paste": TextPasteView,
  "image-history": ImageHistoryView,
  "paste-history": lazy(() => import("../features/history/PasteHistoryView")),
  "path-history": lazy(() => import("../features/history/PathHistoryView")),
  "ocr-result": lazy(() => import("../features/ocr/OcrResultView")),
  "content-browser": lazy(() => import("../features/content-browser/ContentBrowserView")),
  "source-app-rules": lazy(() => import("../features/source-apps/SourceAppRulesView")),
} satisfies Record<string, ComponentType<ViewProps>>;

export type ViewName = keyof typeof VIEWS;

provideViews(VIEWS);

export { RegisteredView } from "./RegisteredView";
