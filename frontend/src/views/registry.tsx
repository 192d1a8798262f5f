// The views that the main window's drawers, dialogs and panes open by name. Large or rarely
// opened views are script modules of their own, fetched on first use; the rest ship with the
// main window. Every view sits inside the panel error boundary.
import { lazy, type ComponentType } from "react";
import AiAccessView from "../features/ai-access/AiAccessView";
import AiAssistantView from "../features/ai-assistant/AiAssistantView";
import ImageInputView from "../features/content-input/ImageInputView";
import PathInputView from "../features/content-input/PathInputView";
import TextPasteView from "../features/content-input/TextPasteView";
import DeviceTransferView from "../features/device-transfer/DeviceTransferView";
import TransferDialog from "../features/device-transfer/TransferDialog";
import ImageHistoryView from "../features/history/ImageHistoryView";
import PasteHistoryView from "../features/history/PasteHistoryView";
import PathHistoryView from "../features/history/PathHistoryView";
import OcrResultView from "../features/ocr/OcrResultView";
import SupportView from "../features/support/SupportView";
import TagManagerView from "../features/tags/TagManagerView";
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
  "ai-access": AiAccessView,
  "tag-manager": TagManagerView,
  support: SupportView,
  "ai-assistant": AiAssistantView,
  "device-transfer": DeviceTransferView,
  "transfer-dialog": TransferDialog,
  "image-input": ImageInputView,
  "path-input": PathInputView,
  "text-paste": TextPasteView,
  "image-history": ImageHistoryView,
  "paste-history": PasteHistoryView,
  "path-history": PathHistoryView,
  "ocr-result": OcrResultView,
  "content-browser": lazy(() => import("../features/content-browser/ContentBrowserView")),
  "source-app-rules": lazy(() => import("../features/source-apps/SourceAppRulesView")),
} satisfies Record<string, ComponentType<ViewProps>>;

export type ViewName = keyof typeof VIEWS;

provideViews(VIEWS);

export { RegisteredView } from "./RegisteredView";
