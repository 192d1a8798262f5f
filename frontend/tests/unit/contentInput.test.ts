// The content input's rules and flows: text that names files, image files and their limits, drops
// over the limit, and one text paste at a time.
import { afterEach, describe, expect, it } from "vitest";
import { connectIpc, type Transport } from "../../src/ipc";
import { dropContent, existingPaths } from "../../src/features/content-input/contentInput";
import { resetInputFlowsForTests, runTextPasteShortcut } from "../../src/features/content-input/inputFlows";
import {
  fileUrlToPath,
  importRefusal,
  importSetRefusal,
  isImageFile,
  mapLimited,
  pathLines,
  selectionErrorKey,
} from "../../src/features/content-input/inputRules";

class BackEnd implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  constructor(private readonly answer: (cmd: string, args: Record<string, unknown>) => Promise<{ ok?: unknown; err?: unknown }>) {}
  async post(request: Record<string, unknown>) {
    const cmd = String(request.cmd);
    const args = (request.args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    return this.answer(cmd, args);
  }
  async postRaw() {
    return { err: "no raw" };
  }
  start() {}
}

afterEach(() => resetInputFlowsForTests());

describe("text that names files", () => {
  it("is up to 100 absolute paths or local file URLs, one a line, optionally quoted", () => {
    const cases: Array<[string, string[] | null]> = [
      ["/home/u/a.txt\n  /home/u/b c.pdf  \r\n\n'/tmp/x'", ["/home/u/a.txt", "/home/u/b c.pdf", "/tmp/x"]],
      ['"/srv/quoted path"', ["/srv/quoted path"]],
      ["file:///home/u/%E6%96%87%E4%BB%B6.txt", ["/home/u/文件.txt"]],
      ["file://localhost/etc/hosts", ["/etc/hosts"]],
      ["file://otherhost/share/a", null],
      ["file:///home/u/a.txt?x=1", null],
      ["file:///home/u/a.txt#top", null],
      ["file://user:pw@localhost/a", null],
      ["relative/path.txt", null],
      ["/ok\nnot a path", null],
      ["/bad\u0000nul", null],
      ["   \n  ", null],
      [Array.from({ length: 100 }, (_, i) => `/f${i}`).join("\n"), Array.from({ length: 100 }, (_, i) => `/f${i}`)],
      [Array.from({ length: 101 }, (_, i) => `/f${i}`).join("\n"), null],
    ];
    for (const [text, expected] of cases) expect(pathLines(text), JSON.stringify(text).slice(0, 60)).toEqual(expected);
    expect(fileUrlToPath("https://example.com/a")).toBeNull();
  });

  it("counts as paths only when every path exists, checked at most 8 at a time", async () => {
    let running = 0;
    let peak = 0;
    const missing = new Set(["/f7"]);
    connectIpc(
      new BackEnd(async (cmd, args) => {
        expect(cmd).toBe("check_path_exists");
        running += 1;
        peak = Math.max(peak, running);
        await new Promise((r) => setTimeout(r, 2));
        running -= 1;
        return { ok: !missing.has(String(args.path)) };
      }),
    );
    const three = "/f1\n/f2\n/f3";
    expect(await existingPaths(three)).toEqual(["/f1", "/f2", "/f3"]);
    const twenty = Array.from({ length: 20 }, (_, i) => `/f${i}`).join("\n");
    expect(await existingPaths(twenty)).toBeNull();
    expect(peak).toBeLessThanOrEqual(8);
    expect(peak).toBeGreaterThan(1);
  });
});

describe("image files", () => {
  const file = (name: string, type: string, size: number) => ({ name, type, size });
  it("are images by type or extension; the import takes PNG, JPEG, BMP and TIFF up to 96 MiB each", () => {
    expect(isImageFile(file("shot.HEIC", "", 1))).toBe(true);
    expect(isImageFile(file("noext", "image/webp", 1))).toBe(true);
    expect(isImageFile(file("notes.txt", "text/plain", 1))).toBe(false);
    const cases: Array<[ReturnType<typeof file>, string | null]> = [
      [file("a.png", "image/png", 100663296), null],
      [file("a.png", "image/png", 100663297), "IMAGE_IMPORT_TOO_LARGE"],
      [file("a.png", "image/png", 0), "IMAGE_IMPORT_EMPTY"],
      [file("scan.TIF", "", 10), null],
      [file("photo", "image/jpeg", 10), null],
      [file("a.webp", "image/webp", 10), "IMAGE_IMPORT_UNSUPPORTED"],
    ];
    for (const [f, expected] of cases) expect(importRefusal(f), `${f.name} ${f.size}`).toBe(expected);
  });

  it("are refused as a set above 100 files or 512 MiB together", () => {
    expect(importSetRefusal(Array.from({ length: 100 }, () => ({ size: 1 })))).toBeNull();
    expect(importSetRefusal(Array.from({ length: 101 }, () => ({ size: 1 })))).toBe("IMAGE_IMPORT_TOO_MANY");
    expect(importSetRefusal([{ size: 536870912 }])).toBeNull();
    expect(importSetRefusal([{ size: 536870911 }, { size: 2 }])).toBe("IMAGE_IMPORT_TOTAL_TOO_LARGE");
  });
});

describe("drops", () => {
  it("of 101 files are refused before anything is sent", async () => {
    const backEnd = new BackEnd(async () => ({ ok: [] }));
    connectIpc(backEnd);
    const files = Array.from({ length: 101 }, (_, i) => new File(["x"], `f${i}.txt`));
    const transfer = { files, getData: () => "" } as unknown as DataTransfer;
    await expect(dropContent(transfer)).rejects.toThrow("path_drop_limit");
    expect(backEnd.calls).toEqual([]);
  });

  it("send the file URIs with names and sizes, only when all are file URIs", async () => {
    const backEnd = new BackEnd(async () => ({ ok: ["/home/u/a.txt"] }));
    connectIpc(backEnd);
    const files = [new File(["abc"], "a.txt")];
    const uri = (list: string) => ({ files, getData: (type: string) => (type === "text/uri-list" ? list : "") }) as unknown as DataTransfer;
    expect(await dropContent(uri("# comment\r\nfile:///home/u/a.txt\r\n"))).toEqual({ paths: ["/home/u/a.txt"] });
    expect(backEnd.calls[0].args).toEqual({ files: [{ name: "a.txt", size: 3 }], uris: ["file:///home/u/a.txt"] });
    await dropContent(uri("file:///home/u/a.txt\nhttps://example.com/b")).catch(() => {});
    expect(backEnd.calls[1].args).toEqual({ files: [{ name: "a.txt", size: 3 }] });
  });
});

describe("text-paste shortcut", () => {
  it("processes one paste when pressed twice quickly", async () => {
    let release: () => void = () => {};
    const backEnd = new BackEnd(async (cmd) => {
      if (cmd === "handle_text_paste_shortcut") {
        await new Promise<void>((r) => (release = r));
        return { ok: { kind: "text", primary_path: "/d/a.txt", all_paths: ["/d/a.txt"], count: 1, reused: false } };
      }
      return { ok: null };
    });
    connectIpc(backEnd);
    (globalThis as { window?: unknown }).window ??= new EventTarget();
    const first = runTextPasteShortcut({ id: 1 });
    await runTextPasteShortcut({ id: 2 });
    release();
    await first;
    expect(backEnd.calls.filter((c) => c.cmd === "handle_text_paste_shortcut").map((c) => c.args)).toEqual([{ shortcutContext: { id: 1 } }]);
  });

  it("maps the selection markers of the back end's errors to their messages", () => {
    expect(selectionErrorKey("failed: __SELECTION_KEYS_HELD__ (ctrl)")).toBe("shortcut_selection_keys_held");
    expect(selectionErrorKey("__SELECTION_COPY_UNAVAILABLE__")).toBe("shortcut_selection_unavailable");
    expect(selectionErrorKey("disk full")).toBeNull();
  });
});

describe("bounded parallel checks", () => {
  it("answer in input order", async () => {
    const out = await mapLimited([30, 10, 20], 2, async (ms) => {
      await new Promise((r) => setTimeout(r, ms));
      return ms;
    });
    expect(out).toEqual([30, 10, 20]);
  });
});
