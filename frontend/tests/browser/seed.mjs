// Shared parts of the browser tests: Chromium's launch, the checks each script prints, waiting,
// the bridge's calls from Node, and seeding a store through the application's own commands:
// pasted texts, file references to files made in a temporary folder, and PNG images saved and
// recorded as image history. Kinds are interleaved so that a newest-first list mixes them.
//
//   import { bridgeFromUrl, launchChromium, seedStore, until, verify, failureCount } from "./seed.mjs";
//   const browser = await launchChromium();
//   verify(ok, "line printed when ok", "detail printed when not");
//   await until(async () => ..., "what is awaited");   // throws when it never comes
//   const bridge = bridgeFromUrl(url);            // the page URL with #bridgeToken=...
//   const seeded = await seedStore(bridge, { count: 300 });
//   seeded.ocr / seeded.paste / seeded.path_ref   // ids per kind, oldest first
//   seeded.records                                // [{kind, id, text, word}] oldest first
//   process.exit(failureCount() === 0 ? 0 : 1);
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { chromium } from "playwright-core";

/** The shortest time any wait of these scripts gives its condition: a loaded machine is slow. */
export const MIN_WAIT_MS = 60000;

// Debian's headless build of Chromium: the same engine without the browser's own window and
// compositor, which cost a tenth of a large script's CPU for nothing a page can see.
const HEADLESS_SHELL = "/usr/bin/chromium-headless-shell";

/**
 * Debian's Chromium (its headless shell when installed, or $CHROMIUM), headless, without what a
 * test machine lacks. Its pages and contexts wait MIN_WAIT_MS for an element or an action unless
 * a call asks for longer.
 */
export async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : "/usr/bin/chromium"),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage", "--no-first-run"],
  });
  const newPage = browser.newPage.bind(browser);
  const newContext = browser.newContext.bind(browser);
  browser.newPage = async (...args) => {
    const page = await newPage(...args);
    page.setDefaultTimeout(MIN_WAIT_MS);
    return page;
  };
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(MIN_WAIT_MS);
    return context;
  };
  return browser;
}

/**
 * A page of a fresh headless Chromium for a script run as `node <script> URL`: page errors are
 * printed, `inv` calls the back end through the bridge from the page, and while
 * `fake.set(cmd, reply)` holds, the window's calls of `cmd` get `reply` ({ok} or {err}) instead
 * of reaching the back end.
 */
export async function openBridgePage(script, viewport = { width: 1280, height: 860 }) {
  if (!process.argv[2]) {
    console.error(`usage: ${script} URL`);
    process.exit(2);
  }
  const browser = await launchChromium();
  const page = await browser.newPage({ viewport });
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  const inv = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TESSMARK_IPC__.invoke(c, a), [cmd, args]);
  const fake = new Map();
  await page.route("**/__ipc/invoke", async (route) => {
    let request = {};
    try {
      request = JSON.parse(route.request().postData() ?? "{}");
    } catch {}
    if (fake.has(request.cmd)) return route.fulfill({ contentType: "application/json", body: JSON.stringify(fake.get(request.cmd)) });
    return route.continue();
  });
  return { url: process.argv[2], browser, page, inv, fake };
}

/** Runs a script's checks; one that throws fails the script. Closes Chromium and exits with the outcome. */
export async function runChecks(browser, checks) {
  try {
    await checks();
  } catch (error) {
    console.error(`FAILED: ${error?.stack ?? error}`);
    await browser.close();
    process.exit(1);
  }
  await browser.close();
  process.exit(failures === 0 ? 0 : 1);
}

let failures = 0;
let passed = 0;
// The last line a script prints: its wrapper compares it with the number of checks it plans.
process.on("exit", () => console.log(`checks passed: ${passed}`));
/** One check: its line on stdout when it holds, else a FAILED line on stderr (and counted). */
export function verify(ok, line, detail = "") {
  if (ok) {
    passed += 1;
    console.log(line);
  } else {
    failures += 1;
    console.error(`FAILED: ${line} ${detail}`);
  }
}

/** The checks that failed so far. */
export function failureCount() {
  return failures;
}

/**
 * Polls `check` until it gives a truthy value and returns that value. When the time runs out
 * (never before MIN_WAIT_MS) it throws, or with `soft` says so on stderr and returns false (the
 * script's checks then fail). Without `every` it polls every 50 ms for the first second and
 * every 200 ms after: each poll is a round trip through the browser, and long waits polled
 * 20 times a second kept a good part of a core busy.
 */
export async function until(check, what, ms = MIN_WAIT_MS, { soft = false, every } = {}) {
  const start = Date.now();
  const end = start + Math.max(ms, MIN_WAIT_MS);
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, every ?? (Date.now() - start < 1000 ? 50 : 200)));
  }
  if (!soft) throw new Error(`timed out waiting for ${what}`);
  console.error(`timed out waiting for ${what}`);
  return false;
}

/**
 * Lays `patch` over the stored settings through `invoke` (the bridge's, or a page's). On a first
 * start the main window writes its whole settings object once, with the reminder's start time;
 * a save that landed before that write would be overwritten by the window's older copy, so the
 * save waits for it.
 */
export async function saveSettingsPatch(invoke, patch) {
  const stored = await until(async () => {
    const settings = await invoke("load_settings");
    return Number(settings.payment_activation_time) > 0 && settings;
  }, "the main window's first settings write", 60000);
  await invoke("save_settings", { settingsData: { ...stored, ...patch } });
}

/**
 * The application joins the group of `link` as "Window member", with the combined list, and a
 * browser page opens at its size; the page's errors go to the log. `explain(shot)` tells what
 * the page went through, for a script that failed.
 */
export async function joinedMemberPage(url, link) {
  const bridge = bridgeFromUrl(url);
  await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "combined" });
  const joined = await bridge.invoke("join_lan_sync", { invitation: link, deviceName: "Window member" });
  verify(joined?.state === "connected", "the application joins the group by its link", JSON.stringify(joined));
  const browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  return { bridge, browser, page, explain: pageTrace(page) };
}

/**
 * Keeps what a page goes through that a failed script needs to be understood: its navigations,
 * console errors and failed requests, timed from now. The function returned prints them with
 * the page's text, and saves a screenshot at `shot` when given.
 */
export function pageTrace(page) {
  const start = Date.now();
  const lines = [];
  const note = (line) => lines.push(`${((Date.now() - start) / 1000).toFixed(1)}s ${line}`);
  const path = (address) => address.replace(/#.*/, "").replace(/^[a-z]+:\/\/[^/]+/, "");
  page.on("framenavigated", (frame) => frame === page.mainFrame() && note(`navigated to ${path(frame.url())}`));
  // A failed load is said once, by its request.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) note(`console: ${message.text()}`);
  });
  page.on("requestfailed", (request) => note(`request failed: ${path(request.url())} ${request.failure()?.errorText ?? ""}`));
  return async (shot) => {
    const text = await page.evaluate(() => document.body.innerText).catch((error) => `(unread: ${error})`);
    if (shot) await page.screenshot({ path: shot }).catch(() => undefined);
    console.error(`the page went through:\n${lines.join("\n")}\nit shows: ${text.slice(0, 2000)}`);
  };
}

/** Words spread over the seeded texts, so that a search for one narrows the list. */
export const SEED_WORDS = ["amber", "birch", "cobalt", "dune", "ember", "fjord", "garnet", "harbor"];

/** Calls of the loopback test bridge from Node, with the token of a page URL. */
export function bridgeFromUrl(url) {
  const parsed = new URL(url);
  const token = /bridgeToken=([0-9a-f]+)/.exec(parsed.hash)?.[1];
  if (!token) throw new Error("the URL carries no bridge token");
  const origin = parsed.origin;
  const headers = { "x-tessmark-bridge-token": token };
  let callId = 1;
  const settle = async (response) => {
    const text = await response.text();
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw new Error(`bridge answer is not JSON (HTTP ${response.status})`);
    }
    if ("err" in envelope) throw envelope.err;
    if (typeof envelope.ok_base64 === "string") return Buffer.from(envelope.ok_base64, "base64");
    return envelope.ok;
  };
  return {
    origin,
    token,
    async invoke(cmd, args = {}) {
      const response = await fetch(`${origin}/__ipc/invoke`, {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify({ kind: "invoke", cmd, args, callId: callId++ }),
      });
      return settle(response);
    },
    async invokeRaw(cmd, body, extra = {}) {
      const response = await fetch(`${origin}/__ipc/raw/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { ...extra, ...headers },
        body,
      });
      return settle(response);
    },
    /** Sends a back end event to the application's windows, as the back end sends its own. */
    emit(event, payload) {
      return fetch(`${origin}/__test/emit`, {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify({ event, payload }),
      });
    },
    /** Runs a script in one of the application's own windows and answers what it returns. */
    async inWindow(script, window = "main") {
      const answer = await fetch(`${origin}/__test/eval`, {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify({ window, script }),
      }).then((r) => r.json());
      if (!("ok" in answer)) throw new Error(`the application window answered ${JSON.stringify(answer)}`);
      return answer.ok;
    },
  };
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * Whether the open menu matched by `selector` has ended its opening motion: no motion class, no
 * running animation, and the same place on two looks a moment apart. A menu is moved into the
 * window a few frames after it appears; an item clicked before that is looked for below the
 * window's edge, and scrolling the page to reach it closes a context menu.
 */
export async function settled(page, selector = ".ant-dropdown:not(.ant-dropdown-hidden)") {
  const look = () =>
    page.evaluate((at) => {
      const menu = document.querySelector(at);
      if (!menu || /-(appear|enter|leave)\b/.test(menu.className) || menu.getAnimations({ subtree: true }).length > 0) return null;
      const box = menu.getBoundingClientRect();
      return `${box.left},${box.top},${box.width},${box.height}`;
    }, selector);
  const first = await look();
  await new Promise((r) => setTimeout(r, 80));
  return first !== null && first === (await look());
}

/** A pointer drag on the page from one screen point to another, through its midpoint. */
export async function dragMouse(page, from, to) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 4 });
  await page.mouse.move(...to, { steps: 4 });
  await page.mouse.up();
}

/** An RGB PNG whose pixels come from `pixel(x, y)` → [r, g, b]. */
export function makePng(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw[row + 1 + x * 3] = r;
      raw[row + 2 + x * 3] = g;
      raw[row + 3 + x * 3] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

/** A picture of its own for every name (equal images would merge into one record). */
function seedImage(name) {
  const h = crc32(Buffer.from(name));
  const hue = [h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff];
  const row = (h >>> 24) % 48;
  const column = (h >>> 3) % 64;
  return makePng(64, 48, (x, y) => (y === row || x === column || (x + y) % 16 === 0 ? [255 - hue[0], 255 - hue[1], 255 - hue[2]] : hue));
}

/**
 * Seeds `count` records (kinds in turn: ocr, paste, path_ref, or `kinds` as given).
 * Options: `label` (part of every text, keeps runs apart), `folder` (where the files go;
 * a new temporary folder by default), `words` (search words, taken in turn), `parallel`
 * (calls in flight at once; above 1 the kinds still mix but their exact order is not kept),
 * `timestamp` (i → the creation time in ms of image i; now by default).
 */
export async function seedStore(bridge, options = {}) {
  const count = options.count ?? 30;
  const kinds = options.kinds ?? ["ocr", "paste", "path_ref"];
  const label = options.label ?? "seed";
  const words = options.words ?? SEED_WORDS;
  const folder = options.folder ?? mkdtempSync(join(tmpdir(), "tessmark-seed-"));
  mkdirSync(folder, { recursive: true });
  const seeded = { ocr: [], paste: [], path_ref: [], records: [], folder };
  // Image ids are ours to choose: unique per run, so seeding twice into one store works.
  const run = Math.random().toString(16).slice(2, 10);
  const pastePaths = new Map();
  const records = new Array(count);
  let next = 0;
  const seedOne = async (i) => {
    const kind = kinds[i % kinds.length];
    const word = words[i % words.length];
    const text = `${label} ${kind} ${i} ${word}`;
    if (kind === "paste") {
      const path = await bridge.invoke("save_text_snippet", { content: text });
      pastePaths.set(path, i);
      records[i] = { kind, id: null, text, word, path };
    } else if (kind === "path_ref") {
      const file = join(folder, `${label}-file-${i}-${word}.txt`);
      writeFileSync(file, `${text}\n`);
      const answer = await bridge.invoke("import_path_reference_files", { paths: [file] });
      const id = answer?.record_ids?.[0];
      if (typeof id !== "string") throw new Error(`import_path_reference_files answered ${JSON.stringify(answer)}`);
      records[i] = { kind, id, text, word, path: file };
    } else {
      const id = `${label}-image-${run}-${i}`;
      const saved = await bridge.invokeRaw("save_ocr_image_binary", seedImage(id), { "x-ocr-filename": `${label}-${i}.png` });
      const created = await bridge.invoke("create_history_record", {
        record: {
          id,
          timestamp: options.timestamp?.(i) ?? Date.now(),
          result: text,
          promptName: null,
          promptText: null,
          engine: "local",
          model: null,
          versions: [],
          imagePath: saved.path,
          imageAssetFilePk: saved.assetFilePk,
        },
        captureId: null,
      });
      if (created?.savedRecord?.id && created.savedRecord.id !== id) throw new Error(`image ${id} merged into ${created.savedRecord.id}`);
      records[i] = { kind, id, text, word, path: saved.path };
    }
  };
  const worker = async () => {
    while (next < count) await seedOne(next++);
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(options.parallel ?? 1, count)) }, worker));
  seeded.records = records;
  for (const record of records) if (record.kind !== "paste") seeded[record.kind].push(record.id);
  if (pastePaths.size > 0) {
    // Pasted items are named by their stored file; their ids come from the list.
    let cursor = null;
    do {
      const page = await bridge.invoke("query_content_records", {
        query: { kind: "paste", scope: "all", search: "", tagIds: [], groupsOnly: false, onlyFavorites: false, limit: 1000, cursor },
      });
      for (const item of page.items) {
        const record = item.record?.record;
        const at = pastePaths.get(record?.path);
        if (at !== undefined) seeded.records[at].id = item.record.reference.id;
      }
      cursor = page.nextCursor;
    } while (cursor);
    for (const record of seeded.records) {
      if (record.kind !== "paste") continue;
      if (!record.id) throw new Error(`the pasted text "${record.text}" is not in the list`);
      seeded.paste.push(record.id);
    }
  }
  return seeded;
}
