// The content input of the main window in headless Chromium through the loopback test bridge,
// against the real back end and the application's own clipboard: pasted text goes into the
// draft and is saved, pasted file paths and a pasted image become records, a dropped file becomes
// a file reference, a drop of 101 files is refused. Each new record must come first in the
// content list. Prints one line per check.
import { mkdirSync, writeFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { failureCount, launchChromium, until as waitUntil, verify } from "./seed.mjs";

const [url, home] = process.argv.slice(2);
if (!url || !home) {
  console.error("usage: content_input_page.mjs URL HOME");
  process.exit(2);
}

// Files the user pastes and drops.
const dir = join(home, "inputs");
mkdirSync(dir, { recursive: true });
const noteA = join(dir, "note a.txt");
const noteB = join(dir, "note-b.md");
const dropped = join(dir, "dropped report.txt");
const pixel = join(dir, "pixel.png");
writeFileSync(noteA, "first note\n");
writeFileSync(noteB, "# second note\n");
writeFileSync(dropped, "dropped by the test\n");
writeFileSync(pixel, png(24, 16));

/** An opaque RGB PNG with a colour gradient. */
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push((x * 10) & 255, (y * 15) & 255, 128);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.from(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const browser = await launchChromium();

const until = (check, what, ms = 20000) => waitUntil(check, what, ms, { soft: true, every: 100 });

const page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
page.on("console", (m) => console.error(`page: ${m.text()}`));
const call = (cmd, args = {}) => page.evaluate(([cmd, args]) => window.__TESSMARK_IPC__.invoke(cmd, args), [cmd, args]);
// The newest records of the content list, as {kind, id, record}.
const newest = async (limit = 5) => {
  const answer = await call("query_content_records", {
    query: { kind: null, scope: "history", search: "", tagIds: [], groupsOnly: false, onlyFavorites: false, limit, cursor: null },
  });
  return answer.items.map((i) => ({ kind: i.record.reference.kind, id: i.record.reference.id, record: i.record.record, groupId: i.groupId, members: i.matchingMembers ?? [] }));
};
const describe = (r) => JSON.stringify(r).slice(0, 300);
const pageText = () => page.evaluate(() => document.body.innerText);
const paste = () =>
  page.evaluate(() => {
    const area = document.querySelector(".content-input-draft textarea, textarea.content-input-draft");
    area.focus();
    area.dispatchEvent(new ClipboardEvent("paste", { bubbles: true, cancelable: true }));
  });
const draft = () => page.evaluate(() => document.querySelector(".content-input-draft textarea, textarea.content-input-draft").value);

try {
  await page.goto(url);
  await page.waitForSelector(".workspace-mode-switcher [data-workspace-option]", { timeout: 60000 });
  await page.click('[data-workspace-option="paste"]');
  await page.waitForSelector(".content-input-draft", { state: "visible", timeout: 60000 });

  // Text: pasted into the draft, then saved as pasted content.
  await call("write_clipboard_text", { text: "a line from the clipboard" });
  await paste();
  await until(async () => (await draft()) === "a line from the clipboard", "draft filled");
  verify((await draft()) === "a line from the clipboard", "pasted text lands in the draft", await draft());
  await page.click(".content-input-actions .ant-btn-primary");
  await until(async () => (await draft()) === "", "draft cleared");
  const afterText = await newest();
  verify(
    afterText[0]?.kind === "paste" && JSON.stringify(afterText[0].record).includes("a line from the clipboard") && (await draft()) === "",
    "saved text is the newest record",
    describe(afterText[0]),
  );

  // Two existing paths on the clipboard become two file references, grouped as one import.
  await call("write_clipboard_text", { text: `${noteA}\n"${noteB}"` });
  await paste();
  await until(async () => (await newest(1))[0]?.members.length === 2, "two file references in one group");
  const [top] = await newest(1);
  const members = top.members.length === 2 ? await call("get_content_records", { references: top.members, summary: true }) : [];
  const names = members.map((m) => m.record.original_path ?? "").sort();
  verify(
    top.kind === "path_ref" && top.groupId && names.length === 2 && names[0].endsWith("note a.txt") && names[1].endsWith("note-b.md") && (await draft()) === "",
    "pasted paths become file references at the top",
    `${describe(top)} ${JSON.stringify(names)} draft=${JSON.stringify(await draft())}`,
  );

  // One missing path: the text goes into the draft instead.
  await call("write_clipboard_text", { text: `${noteA}\n${join(dir, "no such file.txt")}` });
  await paste();
  await until(async () => (await draft()).includes("no such file"), "text kept");
  verify((await draft()).includes("no such file") && (await newest(1))[0].kind === "path_ref", "a missing path keeps the text as text", await draft());
  await page.evaluate(() => {
    const area = document.querySelector(".content-input-draft textarea, textarea.content-input-draft");
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setter.call(area, "");
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });

  // An image on the clipboard is imported into the image history.
  const before = (await newest(1))[0];
  const copied = await call("copy_image_to_clipboard", { path: pixel }).then(
    () => "ok",
    (e) => String(e),
  );
  await paste();
  const imaged = await until(async () => (await newest(1))[0]?.kind === "ocr", "image record", 30000);
  const afterImage = (await newest(1))[0];
  verify(imaged && afterImage.id !== before.id, "pasted image becomes the newest image record", `${copied} ${describe(afterImage)}`);

  // A dropped file (its URI and its name and size) becomes a file reference.
  await page.evaluate(
    ([path, size]) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(size)], path.split("/").pop(), { type: "text/plain" }));
      transfer.setData("text/uri-list", `file://${path.split("/").map(encodeURIComponent).join("/")}`);
      const target = document.querySelector(".content-input");
      for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    },
    [dropped, statSync(dropped).size],
  );
  await until(async () => JSON.stringify((await newest(1))[0]?.record ?? {}).includes("dropped report.txt"), "dropped reference");
  const afterDrop = (await newest(1))[0];
  verify(afterDrop.kind === "path_ref" && JSON.stringify(afterDrop.record).includes("dropped report.txt"), "dropped file becomes the newest file reference", describe(afterDrop));

  // 101 files at once: the limit, and nothing saved.
  const countBefore = (await call("query_content_records", {
    query: { kind: null, scope: "history", search: "", tagIds: [], groupsOnly: false, onlyFavorites: false, limit: 1, cursor: null },
  })).total;
  await page.evaluate(() => {
    // The page notes every notice as it shows: a loaded browser's look may come after a
    // short-lived one has gone.
    window.__notices = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll(".ant-message-notice"))
        if (!window.__notices.includes(n.innerText)) window.__notices.push(n.innerText);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    const transfer = new DataTransfer();
    for (let i = 0; i < 101; i++) transfer.items.add(new File(["x"], `f${i}.txt`, { type: "text/plain" }));
    const target = document.querySelector(".content-input");
    target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
  });
  const limitText = "每次最多引用 100 个文件，请分批拖入。";
  const limited = await until(async () => (await pageText()).includes(limitText) || (await page.evaluate(() => window.__notices)).some((n) => n.includes(limitText)), "limit notice");
  const countAfter = (await call("query_content_records", {
    query: { kind: null, scope: "history", search: "", tagIds: [], groupsOnly: false, onlyFavorites: false, limit: 1, cursor: null },
  })).total;
  verify(limited && countAfter === countBefore, "a drop of 101 files is refused and saves nothing", `${countBefore} ${countAfter}`);
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);
