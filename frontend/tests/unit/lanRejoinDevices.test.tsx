// @vitest-environment jsdom
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { translator } from "../../src/i18n/catalogue";
import { RejoinDevices } from "../../src/features/lan-sync/RejoinDevices";
import type { LanDevice } from "../../src/features/lan-sync/api";

const device = (id: string, name: string, extra: Partial<LanDevice>): LanDevice => ({
  id: id.repeat(32),
  name,
  platform: "linux",
  online: true,
  availability: "available",
  sameSession: false,
  peerId: null,
  previousGroupMember: true,
  canRejoin: true,
  ...extra,
});

const devices = [
  device("a", "Beta", {}),
  device("b", "Gamma", { online: false, canRejoin: false }),
  device("c", "Delta", { availability: "incompatible", canRejoin: false }),
  device("d", "Stranger", { previousGroupMember: false, canRejoin: false }),
  device("e", "Current", { sameSession: true, canRejoin: false }),
];

const rows = (language: "zh_CN" | "en_US", ready = true) => {
  const html = renderToStaticMarkup(
    createElement(RejoinDevices, { t: translator(language), devices, ready, discovery: { busy: null, errors: {}, run: async () => true } }),
  );
  const doc = new DOMParser().parseFromString(html, "text/html");
  return [...doc.querySelectorAll("[data-testid=lan-rejoin-device]")].map((row) => {
    const button = row.querySelector("button")!;
    return { id: row.getAttribute("data-device-id")!.slice(0, 1), text: row.textContent, label: button.getAttribute("aria-label"), disabled: button.disabled };
  });
};

describe("rejoin through a chosen device", () => {
  it("lists the previous group's other members; only a reachable one can be chosen", () => {
    for (const [language, rejoin, offline, incompatible, label] of [
      ["zh_CN", "重新加入", "离线", "版本不兼容", "通过「Beta」重新加入同步组"],
      ["en_US", "Rejoin", "Offline", "Incompatible version", "Rejoin the group through “Beta”"],
    ] as const) {
      const shown = rows(language);
      expect(shown.map((r) => r.id)).toEqual(["a", "b", "c"]);
      expect(shown.map((r) => r.disabled)).toEqual([false, true, true]);
      expect(shown[0]).toMatchObject({ label });
      expect(shown[0].text).toContain(`Beta · aaaaaa${rejoin}`);
      expect(shown[1].text).toContain(offline);
      expect(shown[2].text).toContain(incompatible);
    }
  });

  it("offers nothing while discovery is not ready, and no row without members", () => {
    expect(rows("zh_CN", false).every((r) => r.disabled)).toBe(true);
    const html = renderToStaticMarkup(
      createElement(RejoinDevices, { t: translator("zh_CN"), devices: devices.slice(3), ready: true, discovery: { busy: null, errors: {}, run: async () => true } }),
    );
    expect(html).toBe("");
  });
});
