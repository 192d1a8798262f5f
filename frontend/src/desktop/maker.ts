// The maker's addresses: product site (download and release pages under it), accounts, channel
// and tip pages. They are the distributor's to configure in maker.json; empty by default, and
// whatever is empty is not shown, so no link or code points at an address nobody here controls.
import maker from "./maker.json";

const https = (value: unknown): string => (typeof value === "string" && /^https:\/\/[^\s]+$/.test(value) ? value : "");

export const MAKER = {
  productSite: https(maker.productSite).replace(/\/+$/, ""),
  links: [
    { title: "about_website_title", url: https(maker.website) },
    { title: "about_github_title", url: https(maker.github) },
    { title: "about_twitter_title", url: https(maker.twitter) },
  ].filter((link) => link.url !== "") as Array<{ title: "about_website_title" | "about_github_title" | "about_twitter_title"; url: string }>,
  channel: https(maker.channelUrl) ? { name: String(maker.channelName || ""), url: https(maker.channelUrl) } : null,
  tipCodes: [
    { label: "payment_wechat_label", alt: "payment_wechat_qr_alt", url: https(maker.wechatTip) },
    { label: "payment_alipay_label", alt: "payment_alipay_qr_alt", url: https(maker.alipayTip) },
  ].filter((code) => code.url !== "") as Array<{
    label: "payment_wechat_label" | "payment_alipay_label";
    alt: "payment_wechat_qr_alt" | "payment_alipay_qr_alt";
    url: string;
  }>,
};

/** The maker's download or release page for the language; null without a product site. */
export function productPage(language: string, page: "download" | "releases"): string | null {
  return MAKER.productSite ? `${MAKER.productSite}/${language}/${page}` : null;
}
