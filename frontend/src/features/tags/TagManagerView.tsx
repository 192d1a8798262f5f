// The tag manager (top-bar action 5).
import type { ViewProps } from "../../views/viewProps";
import { TagCatalogueManager } from "./TagCatalogueManager";

export default function TagManagerView({ t, open }: ViewProps) {
  return <TagCatalogueManager t={t} open={open} />;
}
