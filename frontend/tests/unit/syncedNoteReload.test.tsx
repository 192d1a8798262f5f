// @vitest-environment jsdom
import { createElement } from "react";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { translator } from "../../src/i18n/catalogue";

import { RecordNoteLine } from "../../src/record-tags/NoteLine";
import { syncChangeNamesRecord } from "../../src/records";
import { connectScriptedBackEnd } from "./scriptedBackEnd";

// The note is answered by a scripted back end: with one module graph per worker a module mock
// would not reach an api module another file already loaded.
const notes = { content: "mine", reads: 0 };

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const synced = (detail: object) => act(async () => {
  window.dispatchEvent(new CustomEvent("tessmark:lan-sync-history-changed", { detail }));
  await new Promise((r) => setTimeout(r, 0));
});

describe("a record's note after the LAN sync applied a change", () => {
  afterEach(() => { document.body.innerHTML = ""; });

  it("names a record only in the received list of its kind", () => {
    const detail = { receivedIds: ["o1"], receivedPasteIds: ["p1"], receivedPathIds: [] };
    expect(syncChangeNamesRecord(detail, "ocr", "o1")).toBe(true);
    expect(syncChangeNamesRecord(detail, "paste", "p1")).toBe(true);
    expect(syncChangeNamesRecord(detail, "paste", "o1")).toBe(false);
    expect(syncChangeNamesRecord(detail, "path_ref", "p1")).toBe(false);
    expect(syncChangeNamesRecord(null, "ocr", "o1")).toBe(false);
  });

  it("the listed note is read again when the sync changed that record, not for another", async () => {
    const backEnd = connectScriptedBackEnd();
    backEnd.handlers.get_record_note = () => {
      notes.reads += 1;
      return { content: notes.content };
    };
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => {
      root.render(createElement(RecordNoteLine, { t: translator("en_US"), kind: "paste", recordId: "p1", tagIds: ["system:note"] }));
    });
    await settle();
    expect(host.textContent).toContain("mine");
    notes.content = "from the other device";
    const before = notes.reads;
    await synced({ receivedPasteIds: ["p2"] });
    expect(notes.reads).toBe(before);
    expect(host.textContent).toContain("mine");
    await synced({ receivedPasteIds: ["p1"], auxiliaryChanged: true });
    expect(host.textContent).toContain("from the other device");
    await act(async () => root.unmount());
  });
});
