// @vitest-environment jsdom
// A file arriving here changes its progress and phase with no status event of its own: the
// list reads the status again while one is on its way, and stops once none is.
import { createElement } from "react";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { IncomingFiles, useSyncStatus } from "../../src/features/lan-sync";
import { translator } from "../../src/i18n/catalogue";
import { connectScriptedBackEnd } from "./scriptedBackEnd";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The file name's ellipsis measures itself; jsdom has no observer for that.
(globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} };
const t = translator("en_US");

const file = (phase: string, bytes: number) => ({
  sequence: 1, peerId: "peer-a", peerName: "Alpha", name: "video.bin", size: 100, bytes, phase, error: null,
});
const status = (files: object[]) => ({
  state: "connected", deviceName: "Beta", localPeerId: "peer-b", coordinatorPeerId: "peer-a", invitation: null,
  intervalSeconds: 5, scope: {}, peers: [], lastSyncAt: 1, error: null, sentChanges: 0, receivedChanges: 0,
  fileWarnings: [], warnings: [], conflicts: [], incomingFiles: files, selectionReport: null,
});

function Probe() {
  const { status: shown } = useSyncStatus(t);
  return createElement(IncomingFiles, { t, status: shown });
}

const pass = (ms: number) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });

describe("files arriving on this device", () => {
  afterEach(() => { document.body.innerHTML = ""; });

  it("show their pause and progress without an event, and the reads stop once the file is stored", async () => {
    const backEnd = connectScriptedBackEnd();
    let answer = status([file("receiving", 10)]);
    backEnd.handlers.get_lan_sync_status = () => answer;
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(Probe)));
    await pass(50);
    expect(host.querySelector("[data-phase]")?.getAttribute("data-phase")).toBe("receiving");

    answer = status([file("paused", 40)]);
    await pass(1300);
    expect(host.querySelector("[data-phase]")?.getAttribute("data-phase")).toBe("paused");
    expect(host.textContent).toContain("Paused");
    expect(host.textContent).toContain("40%");

    answer = status([{ ...file("received", 100), path: "/home/u/video.bin" }]);
    await pass(1300);
    expect(host.textContent).toContain("Show in folder");
    const reads = backEnd.named("get_lan_sync_status").length;
    await pass(1300);
    expect(backEnd.named("get_lan_sync_status").length).toBe(reads);
    await act(async () => root.unmount());
  });
});
