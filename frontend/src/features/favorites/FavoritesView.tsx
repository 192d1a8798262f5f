// The favorites browser drawer (top-bar action 3): favorite images with their pinned strip, and
// the pasted-item and file-reference lists restricted to favorites. Archived records stay here.
import { Segmented } from "antd";
import { useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { KindHistoryList } from "../history";
import { FavoriteImages } from "./FavoriteImages";
import "./favorites.css";
import type { RecordKind } from "../../records";

type Section = RecordKind;

export default function FavoritesView({ t, open }: ViewProps) {
  const [section, setSection] = useState<Section>("ocr");
  return (
    <div className="favorites-view" data-section={section}>
      <div className="favorites-head">
        <Segmented
          value={section}
          onChange={(value) => setSection(value as Section)}
          options={[
            { value: "ocr", label: t("archive_kind_ocr") },
            { value: "paste", label: t("archive_kind_paste") },
            { value: "path_ref", label: t("archive_kind_path_ref") },
          ]}
        />
        <span className="favorites-hint">{t("favorites_retention_hint")}</span>
      </div>
      <div className="favorites-body">
        {section === "ocr" && <FavoriteImages t={t} open={open} />}
        {open && section !== "ocr" && <KindHistoryList key={section} t={t} kind={section} favoritesOnly />}
      </div>
    </div>
  );
}
