// The markdown preview the assistant and the result tab show: the view, loaded on first use.
import { lazy } from "react";

export const MarkdownPreview = lazy(() => import("./MarkdownPreview"));
