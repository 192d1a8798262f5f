// The About tabs: the application (product, privacy policy, licences) and its creator (links and
// the support block). Read-only views; links open in the system browser.
import { Alert, Button, Card, Collapse, Empty, Pagination, Space, Spin, Tag, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey, Translator } from "../../../i18n/catalogue";
import { errorText } from "../../../feedback/failureNotice";
import { openExternalUrl } from "../api";
import { groupComponents, PAGE_SIZE, type LicenseCatalogue, type LicenseGroup } from "./licenseCatalogue";
import { fishStatus, FRESH_FISH, isAwakened, press, type FishState } from "./patientFish";
import { ChannelQr } from "./ChannelQr";
import { MAKER, useAppVersion, useTabTranslator } from "./tabContext";
import type { TabProps } from "./tabProps";
import { PanelsOrTabs } from "./PanelsOrTabs";
import { useAssistantReady } from "../../../assistant-state";
import { openAiGuide, openOnboarding } from "../../../workspace-preferences";
import "./tabs.css";

const STAGES: Array<{ id: string; title: MessageKey; items: MessageKey[] }> = [
  { id: "feedback", title: "about_feedback_title", items: ["about_feedback_mark", "about_feedback_copy", "about_feedback_transfer"] },
  { id: "collect", title: "about_collect_title", items: ["about_collect_item_capture", "about_collect_item_image", "about_collect_item_reference"] },
  { id: "process", title: "about_process_title", items: ["about_process_item_ocr", "about_process_item_annotate", "about_process_item_pdf"] },
  { id: "reuse", title: "about_reuse_title", items: ["about_reuse_item_search", "about_reuse_item_organize", "about_reuse_item_copy", "about_reuse_item_output", "about_reuse_item_zip"] },
  { id: "ai", title: "about_ai_title", items: ["about_ai_item_connect", "about_ai_item_scope", "about_ai_item_add", "about_ai_item_organize"] },
  { id: "sync", title: "about_sync_title", items: ["about_sync_item_connect", "about_sync_item_content", "about_sync_item_scope", "about_sync_item_pause"] },
];
const PRIVACY_TOPICS = ["local", "ocr", "ai", "sync", "data", "mirror", "logs", "updates"];

/** Text between double asterisks in bold. */
function boldMarked(text: string) {
  return text.split(/\*\*(.+?)\*\*/g).map((part, i) => (i % 2 ? <strong key={i}>{part}</strong> : part));
}

/** The dialog passes the sub-tab it keeps and a way to change it; alone, the tab shows its own tab bar. */
export function AboutTab({ subtab, onSubtab }: Partial<TabProps>) {
  const { t } = useTabTranslator();
  const items = [
    { key: "product", label: t("settings_tab_product_intro"), children: <ProductPanel t={t} /> },
    { key: "privacy", label: t("settings_tab_privacy"), children: <PrivacyPanel t={t} /> },
    { key: "licenses", label: t("settings_tab_licenses"), children: <LicensesPanel t={t} /> },
  ];
  return <PanelsOrTabs subtab={subtab} onSubtab={onSubtab} className="settings-about" items={items} />;
}

function ProductPanel({ t }: { t: Translator }) {
  const version = useAppVersion();
  const assistantReady = useAssistantReady(true);
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="product">
      <Typography.Title level={4}>{t("app_title")} <span data-app-version>v{version ?? "-"}</span></Typography.Title>
      <Typography.Paragraph>{t("about_headline")}</Typography.Paragraph>
      <Typography.Paragraph>{boldMarked(t("free_use_description"))}</Typography.Paragraph>
      <Space>
        <Button onClick={openOnboarding}>{t("onboarding_guide_label")}</Button>
        {assistantReady && <Button data-about-ask-ai onClick={openAiGuide}>{t("onboarding_ask_ai")}</Button>}
      </Space>
      <div className="about-stages">
        {STAGES.map((stage) => (
          <Card key={stage.id} size="small" title={t(stage.title)}>
            <ul>{stage.items.map((item) => <li key={item}>{t(item)}</li>)}</ul>
          </Card>
        ))}
      </div>
      <Typography.Paragraph type="secondary">{boldMarked(t("free_use_description"))}</Typography.Paragraph>
    </Space>
  );
}

function PrivacyPanel({ t }: { t: Translator }) {
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="privacy">
      <Typography.Paragraph>{t("privacy_notice")} <Tag>{t("privacy_updated")}</Tag></Typography.Paragraph>
      {PRIVACY_TOPICS.map((topic, i) => (
        <Card key={topic} size="small" title={`${i + 1}. ${t(`privacy_${topic}_title` as MessageKey)}`}>
          {t(`privacy_${topic}_item1` as MessageKey)}
        </Card>
      ))}
    </Space>
  );
}

function LicensesPanel({ t }: { t: Translator }) {
  const [catalogue, setCatalogue] = useState<LicenseCatalogue | null>(null);
  const [groups, setGroups] = useState<LicenseGroup[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  const [linkFailure, setLinkFailure] = useState<string | null>(null);
  const load = useCallback(async () => {
    setFailure(null);
    setCatalogue(null);
    try {
      const response = await fetch("./third-party-licenses.json", { cache: "no-store" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const loaded = (await response.json()) as LicenseCatalogue;
      setGroups(groupComponents(loaded));
      setCatalogue(loaded);
    } catch (error) {
      setFailure(errorText(error));
    }
  }, []);
  useEffect(() => void load(), [load]);
  if (failure) {
    return <Alert type="error" showIcon title={t("licenses_load_failed")} description={failure} action={<Button size="small" onClick={() => void load()}>{t("retry")}</Button>} />;
  }
  if (!catalogue) return <Spin tip={t("licenses_loading")}><div style={{ minHeight: 80 }} /></Spin>;
  if (groups.length === 0) return <Empty description={t("licenses_no_results")} />;
  const pages = Math.ceil(groups.length / PAGE_SIZE);
  const shown = groups.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE);
  const textOf = (id: string) => catalogue.materials.find((m) => m.id === id)?.text;
  const openSource = (url: string) => {
    setLinkFailure(null);
    openExternalUrl(url).catch((error) => setLinkFailure(errorText(error)));
  };
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="licenses">
      <Typography.Paragraph type="secondary">{t("licenses_scope_desc")}</Typography.Paragraph>
      {linkFailure && <Alert type="error" showIcon title={t("licenses_open_link_failed")} description={linkFailure} />}
      {shown.map((g) => (
        <Card key={g.key} size="small" data-license-component={g.name}
          title={<Space wrap>{g.name}<Tag>{g.ecosystem}</Tag>{g.licenses.map((l) => <Tag key={l} color="blue">{l}</Tag>)}</Space>}>
          <div>{g.authors.length ? g.authors.join(t("list_separator")) : t("licenses_see_materials")}</div>
          {g.versions.map((v) => (
            <Space key={`${v.version}:${v.license}:${v.source}`} wrap>
              <span>{t("licenses_version", v.version)}</span>
              {g.licenses.length > 1 && <Tag>{v.license}</Tag>}
              {v.source && <Button size="small" type="link" onClick={() => openSource(v.source!)}>{t("licenses_view_source")}</Button>}
            </Space>
          ))}
          {g.materials.length > 0 && (
            <Collapse size="small" destroyOnHidden items={[{
              key: "materials",
              label: g.materials.map((m) => m.title).join(" / "),
              children: g.materials.map((m) => (
                <section key={m.materialId}>
                  <Space wrap><Tag>{t(`licenses_material_${m.kind}` as MessageKey)}</Tag><span>{m.versions.join(", ")}</span><code>{m.sourceFile}</code></Space>
                  <pre className="license-text">{textOf(m.materialId) ?? t("licenses_material_missing")}</pre>
                </section>
              )),
            }]} />
          )}
        </Card>
      ))}
      {pages > 1 && (
        <Space>
          <span>{t("licenses_page", page, pages)}</span>
          <Pagination simple current={page} pageSize={PAGE_SIZE} total={groups.length} onChange={setPage} />
        </Space>
      )}
    </Space>
  );
}

/** About the creator: a greeting, the maker's website and the support block. */
export function CreatorTab() {
  const { t } = useTabTranslator();
  const [fish, setFish] = useState<FishState>(FRESH_FISH);
  const [gift, setGift] = useState(false);
  const giftTimer = useRef<number | null>(null);
  const [linkFailure, setLinkFailure] = useState(false);
  // Leaving the tab during the gift animation cancels it without opening the dialog.
  useEffect(() => () => {
    if (giftTimer.current !== null) window.clearTimeout(giftTimer.current);
  }, []);
  const status = fishStatus(fish);
  const startGift = () => {
    if (gift || document.visibilityState !== "visible") return;
    setGift(true);
    giftTimer.current = window.setTimeout(() => {
      giftTimer.current = null;
      setGift(false);
      window.dispatchEvent(new CustomEvent("tessmark:open-support"));
    }, 1000);
  };
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-settings-panel="creator">
      <Typography.Title level={4}>{t("about_creator_title")}</Typography.Title>
      {/* Only what the maker configured is shown. */}
      {MAKER.links.length > 0 && (
        <Card size="small" title={t("about_author_links")}>
          <div className="settings-creator-links">
            {MAKER.links.map((link) => (
              <Card key={link.url} size="small" hoverable title={t(link.title)} data-creator-link={link.url}
                onClick={() => openExternalUrl(link.url).then(() => setLinkFailure(false), () => setLinkFailure(true))}>
                <span className="settings-creator-url">{link.url.replace(/^https:\/\//, "")}</span>
              </Card>
            ))}
          </div>
        </Card>
      )}
      {MAKER.channel && (
        <Card size="small" title={t("about_channel_title")} data-creator-channel>
          <Space align="start">
            <ChannelQr value={MAKER.channel.url} label={t("about_channel_qr_alt", MAKER.channel.name)} enlargeLabel={t("about_channel_enlarge_qr")}
              title={t("about_channel_title")} />
            <Space direction="vertical" size={4}>
              <strong>{MAKER.channel.name}</strong>
              <span>{t("about_channel_hint")}</span>
              <span className="settings-note">{t("about_channel_scan")}</span>
            </Space>
          </Space>
        </Card>
      )}
      {linkFailure && <Alert type="error" showIcon title={t("about_link_open_failed")} />}
      <Card size="small" title={t("about_support_title")} className={isAwakened(fish) ? "awakened" : undefined}>
        <Space wrap>
          <Button data-support="patient" onClick={() => setFish((f) => press(f, performance.now()))}
            onKeyDown={(e) => { if (e.repeat) e.preventDefault(); }}>{t("about_support_patient")}</Button>
          <Button data-support="paid" loading={gift} aria-label={`${t("about_support_paid")} · ${t("payment_reward")}`} onClick={startGift}>
            {t("about_support_paid")}
          </Button>
        </Space>
        {status && <div data-fish-status={status}>{t(status)}</div>}
        {fish.count > 0 && <div>{t("patient_fish_count", fish.count)}</div>}
      </Card>
      <Typography.Paragraph type="secondary">{boldMarked(t("free_use_description"))}</Typography.Paragraph>
    </Space>
  );
}
