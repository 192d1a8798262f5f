// The tag manager (top-bar action 5): the catalogue with usage and visibility, the application
// rules, and the display order. It opens on the section a view asked for, and leads to the review
// of the AI's cleanup suggestions.
import { Button, Tabs } from "antd";
import { useEffect, useState, useSyncExternalStore } from "react";
import { RegisteredView } from "../../views/RegisteredView";
import { CleanupReview } from "../ai-history";
import type { ViewProps } from "../../views/viewProps";
import { TagCatalogueManager } from "./TagCatalogueManager";
import { subscribeTagManager, tagManagerRequest, type TagManagerSection } from "../../record-tags/tagManagerRequest";
import { TagOrderSection } from "./TagOrderSection";

export default function TagManagerView({ t, open }: ViewProps) {
  const request = useSyncExternalStore(subscribeTagManager, tagManagerRequest);
  const [section, setSection] = useState<TagManagerSection>(request.section);
  const [reviewing, setReviewing] = useState(false);
  useEffect(() => {
    if (request.open) setSection(request.section);
  }, [request.open, request.section, request.sequence]);
  return (
    <>
    <Tabs
      tabBarExtraContent={
        <Button size="small" className="tag-manager-ai-cleanup" onClick={() => setReviewing(true)}>{t("tag_ai_cleanup_name")}</Button>
      }
      className="tag-manager-tabs"
      activeKey={section}
      onChange={(key) => setSection(key as TagManagerSection)}
      items={[
        { key: "tags", label: t("tag_manage"), children: <TagCatalogueManager t={t} open={open} /> },
        { key: "applications", label: t("app_rules_title"), children: <RegisteredView name="source-app-rules" t={t} open={open && section === "applications"} /> },
        { key: "order", label: t("tag_display_order"), children: <TagOrderSection t={t} /> },
      ]}
    />
    <CleanupReview t={t} open={!!open && reviewing} onClose={() => setReviewing(false)} />
    </>
  );
}
