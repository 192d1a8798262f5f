// What other features may use of the markdown preview: the view, loaded on first use.
import { lazy } from "react";

export const MarkdownPreview = lazy(() => import("./MarkdownPreview"));
