// What a tag list shows while the tag catalogue could not be loaded: the failure and a retry.
import { Button } from "antd";
import type { Translator } from "../i18n/catalogue";
import { InlineNotice } from "../feedback/InlineNotice";
import { useTagStore, retryTags } from "./tagStore";

export function TagCatalogueNotice({ t }: { t: Translator }) {
  const store = useTagStore();
  if (!store.error || store.loaded) return null;
  return (
    <InlineNotice
      type="error"
      appearance="inline"
      title={t("tag_catalog_load_failed")}
      action={
        // A failed retry lands in the store, which keeps this notice up.
        <Button size="small" onClick={() => retryTags()}>
          {t("retry")}
        </Button>
      }
    />
  );
}
