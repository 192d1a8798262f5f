// @vitest-environment jsdom
// The session panel shows how far this device's earlier records reached the group, and
// nothing of the kind when it sends none.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { LanSyncStatus } from "../../src/features/lan-sync/api";
import { SessionPanel } from "../../src/features/lan-sync/SessionPanel";
import type { SyncStatusHandle } from "../../src/features/lan-sync/useSyncStatus";
import { translator } from "../../src/i18n/catalogue";

const status = (history?: { synced: number; total: number }): LanSyncStatus => ({
  state: "connected",
  deviceName: "Bee",
  localPeerId: "me",
  coordinatorPeerId: "host",
  intervalSeconds: 3,
  peers: [{ id: "host", name: "Ada" }, { id: "me", name: "Bee" }],
  lastSyncAt: null,
  error: null,
  sentChanges: 200,
  receivedChanges: 0,
  fileWarnings: [],
  warnings: [],
  conflicts: 0,
  history,
});

const shown = (language: "zh_CN" | "en_US", history?: { synced: number; total: number }) => {
  const sync = { status: status(history), readFailed: false, take: () => {}, fail: (() => {}) as unknown } as SyncStatusHandle;
  const html = renderToStaticMarkup(createElement(SessionPanel, { t: translator(language), scope: {}, sync }));
  const bar = new DOMParser().parseFromString(html, "text/html").querySelector(".lan-session-history");
  return bar ? { text: bar.textContent, percent: (bar.getAttribute("aria-valuenow") ?? bar.querySelector("[aria-valuenow]")?.getAttribute("aria-valuenow")) ?? bar.outerHTML } : null;
};

describe("the session panel's history progress", () => {
  it("says n of m in either language, with a bar as far along", () => {
    expect(shown("en_US", { synced: 200, total: 300 })).toMatchObject({ text: "200 of 300 records sent to the group" });
    expect(shown("en_US", { synced: 200, total: 300 })?.percent).toBe("66");
    expect(shown("zh_CN", { synced: 300, total: 300 })).toMatchObject({ text: "已发送 300 / 300 条记录到同步组" });
  });

  it("shows nothing when this device sends no history", () => {
    expect(shown("en_US")).toBeNull();
    expect(shown("zh_CN", { synced: 0, total: 0 })).toBeNull();
  });
});
