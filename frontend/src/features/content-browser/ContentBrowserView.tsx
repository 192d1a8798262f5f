// The combined content list as a registered view (the browse mode's "content" workspace).
import type { ViewProps } from "../../views/registry";
import ContentBrowserList from "./ContentBrowserList";

export default function ContentBrowserView({ t }: ViewProps) {
  return <ContentBrowserList t={t} />;
}
